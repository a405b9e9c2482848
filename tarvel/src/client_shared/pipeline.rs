//! A pipeline's queue and the assembly of its answers, the same for both clients: the
//! front ends read the events and describe the types, in their own way.

use std::sync::Arc;

use tarvel_types::{ToSql, Type};

use crate::error::{DbError, Error};
use crate::proto::{Connection, DataRow, Event, FieldDescription};
use crate::row::{Column, Row};
use crate::statement::{Source, Statement};

/// Why a COPY FROM STDIN queued in a pipeline fails: nobody can feed it there. The server
/// reports it as `COPY from stdin failed: ...` (SQLSTATE 57014).
pub(crate) const COPY_IN_REFUSED: &str = "COPY FROM STDIN cannot run in a pipeline (use copy_in)";

/// What one pipelined statement gave.
#[derive(Debug)]
pub struct PipelineResult {
    rows: Vec<Row>,
    rows_affected: u64,
}

impl PipelineResult {
    /// The rows the statement returned.
    pub fn rows(&self) -> &[Row] {
        &self.rows
    }

    /// Takes the rows.
    pub fn into_rows(self) -> Vec<Row> {
        self.rows
    }

    /// The number of rows the statement affected (or returned).
    pub fn rows_affected(&self) -> u64 {
        self.rows_affected
    }
}

/// A parameter as a front end takes it (`dyn ToSql`, or `dyn ToSql + Sync` for tasks).
pub(crate) trait Param {
    /// Calls `f` with the parameters as the core binds them.
    fn with_values<R>(params: &[&Self], f: impl FnOnce(&[&dyn ToSql]) -> R) -> R;
}

impl Param for dyn ToSql + '_ {
    fn with_values<R>(params: &[&Self], f: impl FnOnce(&[&dyn ToSql]) -> R) -> R {
        f(params)
    }
}

impl Param for dyn ToSql + Sync + '_ {
    fn with_values<R>(params: &[&Self], f: impl FnOnce(&[&dyn ToSql]) -> R) -> R {
        let values: Vec<&dyn ToSql> = params.iter().map(|&p| p as &dyn ToSql).collect();
        f(&values)
    }
}

pub(crate) enum Item<'p, P: ?Sized> {
    Statement {
        statement: Statement,
        /// The SQL text the statement was cached under, if it was.
        cached: Option<String>,
        params: Vec<&'p P>,
    },
    Sync,
}

/// The statements and Syncs of a pipeline, in order.
pub(crate) struct Items<'p, P: ?Sized> {
    pub(crate) items: Vec<Item<'p, P>>,
}

impl<'p, P: ?Sized + Param> Items<'p, P> {
    pub(crate) fn new() -> Self {
        Items { items: Vec::new() }
    }

    /// Queues a prepared statement, its parameters counted against its types; `cached`
    /// tells whether `source` (when SQL text) found or put it in the statement cache.
    pub(crate) fn push(
        &mut self,
        statement: Statement,
        cached: bool,
        source: Source<'_>,
        params: &[&'p P],
    ) -> Result<(), Error> {
        if params.len() != statement.params().len() {
            return Err(Error::ParamCount {
                expected: statement.params().len(),
                actual: params.len(),
            });
        }
        let cached = match (cached, source) {
            (true, Source::Sql(sql)) => Some(sql.to_string()),
            _ => None,
        };
        self.items.push(Item::Statement {
            statement,
            cached,
            params: params.to_vec(),
        });
        Ok(())
    }

    /// Queues a Sync, unless nothing or a Sync is last.
    pub(crate) fn sync(&mut self) {
        if !matches!(self.items.last(), None | Some(Item::Sync)) {
            self.items.push(Item::Sync);
        }
    }

    /// The number of statements queued.
    pub(crate) fn len(&self) -> usize {
        self.items
            .iter()
            .filter(|i| matches!(i, Item::Statement { .. }))
            .count()
    }

    /// Writes every item into the connection's buffer (nothing is sent) and gives the
    /// number of Syncs, that is of groups whose answers end in ReadyForQuery.
    pub(crate) fn write(&self, conn: &mut Connection) -> Result<usize, Error> {
        let mut n = 0;
        for item in &self.items {
            Self::write_item(conn, item, &mut n)?;
        }
        Ok(self
            .items
            .iter()
            .filter(|i| matches!(i, Item::Sync))
            .count())
    }

    /// Whether a statement is a COPY FROM STDIN (see [`is_copy_from_stdin`]).
    pub(crate) fn has_copy_in(&self) -> bool {
        self.statements().any(|s| is_copy_from_stdin(s.sql()))
    }

    /// Writes the items from `start` on into the connection's buffer, up to and with the
    /// first COPY FROM STDIN (with a Flush after it, so that the server answers what came
    /// before it too), or to the end; gives the index of the first item not written. What
    /// follows a COPY FROM STDIN is written once it has been refused: any request but a Sync
    /// reaching the server during the COPY ends the session.
    pub(crate) fn write_segment(
        &self,
        conn: &mut Connection,
        start: usize,
    ) -> Result<usize, Error> {
        let mut n = self.items[..start]
            .iter()
            .filter(|i| matches!(i, Item::Statement { .. }))
            .count();
        for (i, item) in self.items.iter().enumerate().skip(start) {
            Self::write_item(conn, item, &mut n)?;
            if let Item::Statement { statement, .. } = item {
                if is_copy_from_stdin(statement.sql()) {
                    conn.flush()?;
                    return Ok(i + 1);
                }
            }
        }
        Ok(self.items.len())
    }

    /// Writes one item; `n` counts the statements written, for a refused parameter's error.
    fn write_item(conn: &mut Connection, item: &Item<'p, P>, n: &mut usize) -> Result<(), Error> {
        match item {
            Item::Sync => conn.sync(),
            Item::Statement {
                statement, params, ..
            } => {
                let unnamed = statement.name().is_empty();
                if unnamed {
                    let oids: Vec<u32> = statement.params().iter().map(Type::oid).collect();
                    conn.parse("", statement.sql(), &oids)?;
                }
                P::with_values(params, |values| {
                    conn.bind("", statement.name(), values, statement.params())
                })
                .map_err(|e| in_pipeline(e, *n))?;
                if unnamed {
                    conn.describe_portal("")?;
                }
                conn.execute("", 0)?;
                *n += 1;
                Ok(())
            }
        }
    }

    /// The queued statements, in order.
    fn statements(&self) -> impl Iterator<Item = &Statement> {
        self.items.iter().filter_map(|i| match i {
            Item::Statement { statement, .. } => Some(statement),
            Item::Sync => None,
        })
    }
}

/// A refused parameter, with the statement's place in the pipeline.
fn in_pipeline(e: Error, item: usize) -> Error {
    match e {
        Error::Param(mut p) => {
            p.statement = Some(item);
            Error::Param(p)
        }
        other => other,
    }
}

/// One statement's answer, read raw; rows are made once every type is known.
pub(crate) struct Answer {
    pub(crate) fields: Option<Vec<FieldDescription>>,
    pub(crate) rows: Vec<DataRow>,
    pub(crate) tag: Option<String>,
}

impl Answer {
    pub(crate) fn new() -> Self {
        Answer {
            fields: None,
            rows: Vec::new(),
            tag: None,
        }
    }
}

/// What one event of a pipeline's answers meant, for the front end's loop.
pub(crate) enum Read {
    /// Part of the answer: read on.
    More,
    /// The statement's answer, or the group, is complete.
    Done,
    /// The server's error: for the statement (reported through
    /// [`Reader::statement_failed`]), or, at a group's end, for its implicit commit.
    Error(Box<DbError>),
    /// An event that has no place here.
    Unexpected(Event),
}

/// The answers of a pipeline as they are read, one event at a time.
pub(crate) struct Reader {
    answers: Vec<Result<Answer, Error>>,
    current: Answer,
    failed: bool,
}

impl Reader {
    pub(crate) fn new() -> Reader {
        Reader {
            answers: Vec::new(),
            current: Answer::new(),
            failed: false,
        }
    }

    /// Whether the next statement's answer comes: after an error in its group the server
    /// skips it, and it gets [`Error::Skipped`].
    pub(crate) fn begin_statement(&mut self) -> bool {
        if self.failed {
            self.answers.push(Err(Error::Skipped));
            return false;
        }
        self.current = Answer::new();
        true
    }

    /// An event of the statement's answer.
    pub(crate) fn statement_event(&mut self, event: Event) -> Read {
        match event {
            Event::ParseComplete | Event::BindComplete | Event::CloseComplete | Event::NoData => {}
            // A COPY TO STDOUT run as a statement: its data are dropped, as a query's
            // (`copy_out` reads them).
            Event::CopyOut(_) | Event::CopyData(_) | Event::CopyDone => {}
            Event::RowDescription(fields) => self.current.fields = Some(fields),
            Event::DataRow(row) => self.current.rows.push(row),
            Event::CommandComplete(tag) => {
                let mut answer = std::mem::replace(&mut self.current, Answer::new());
                answer.tag = Some(tag);
                self.answers.push(Ok(answer));
                return Read::Done;
            }
            Event::EmptyQuery => {
                let answer = std::mem::replace(&mut self.current, Answer::new());
                self.answers.push(Ok(answer));
                return Read::Done;
            }
            Event::Error(e) => {
                self.failed = true;
                return Read::Error(e);
            }
            other => return Read::Unexpected(other),
        }
        Read::More
    }

    /// The statement's error, as the front end reports it; the rest of its group is skipped.
    pub(crate) fn statement_failed(&mut self, error: Error) {
        self.answers.push(Err(error));
    }

    /// An event at a group's end, up to its ReadyForQuery (past an error, the skipped
    /// statements' answers never come).
    pub(crate) fn group_event(&mut self, event: Event) -> Read {
        match event {
            Event::ReadyForQuery(_) => {
                self.failed = false;
                Read::Done
            }
            Event::CloseComplete => Read::More,
            Event::Error(e) => Read::Error(e),
            other => Read::Unexpected(other),
        }
    }

    /// The group's implicit commit failed (a deferred constraint): none of it took effect,
    /// and its last statement, if it had succeeded, reports why.
    pub(crate) fn commit_failed(&mut self, e: Box<DbError>) {
        if let Some(last @ Ok(_)) = self.answers.last_mut() {
            *last = Err(Error::Db(e));
        }
    }

    /// Every statement's answer, in order.
    pub(crate) fn finish(self) -> Vec<Result<Answer, Error>> {
        self.answers
    }
}

/// The type oids of the columns that the server described afresh (unnamed statements).
pub(crate) fn fresh_types(answers: &[Result<Answer, Error>]) -> Vec<u32> {
    answers
        .iter()
        .filter_map(|a| a.as_ref().ok()?.fields.as_ref())
        .flatten()
        .map(|f| f.type_oid)
        .collect()
}

/// The results from the answers, once the types are known: each statement's columns (its
/// own, or those described afresh, through `columns`) and its rows (through `make_row`),
/// both given the front end's `client`.
pub(crate) fn assemble<P: ?Sized + Param, C: ?Sized>(
    items: &Items<'_, P>,
    answers: Vec<Result<Answer, Error>>,
    client: &mut C,
    columns: impl Fn(&C, &[FieldDescription]) -> Result<Arc<[Column]>, Error>,
    make_row: impl Fn(&mut C, &Arc<[Column]>, DataRow) -> Result<Row, Error>,
) -> Vec<Result<PipelineResult, Error>> {
    let mut results = Vec::with_capacity(answers.len());
    for (answer, statement) in answers.into_iter().zip(items.statements()) {
        results.push(answer.and_then(|a| {
            let columns: Arc<[Column]> = match &a.fields {
                Some(fields) => columns(client, fields)?,
                None => statement.columns_arc().clone(),
            };
            let rows = a
                .rows
                .into_iter()
                .map(|data| make_row(client, &columns, data))
                .collect::<Result<Vec<_>, _>>()?;
            Ok(PipelineResult {
                rows,
                rows_affected: a.tag.as_deref().map_or(0, super::rows_affected),
            })
        }));
    }
    results
}

/// Whether `sql` is a `COPY ... FROM STDIN`: its first word (after blanks and comments) is
/// `COPY`, and the words `FROM STDIN` follow outside parentheses, quotes and comments. Such
/// a statement waits for data from the client, which only `copy_in` sends: a pipeline holds
/// back what follows it until it is refused, since the server ends the session when any
/// other request reaches it during the COPY.
pub(crate) fn is_copy_from_stdin(sql: &str) -> bool {
    let mut words = Words {
        text: sql.as_bytes(),
        depth: 0,
    };
    // Empty statements (`;`) before it are nothing to the server.
    let first = loop {
        match words.next() {
            Some((b";", _)) => {}
            other => break other,
        }
    };
    if !first.is_some_and(|(w, _)| w.eq_ignore_ascii_case(b"copy")) {
        return false;
    }
    let mut after_from = false;
    while let Some((word, depth)) = words.next() {
        if after_from && word.eq_ignore_ascii_case(b"stdin") {
            return true;
        }
        after_from = depth == 0 && word.eq_ignore_ascii_case(b"from");
    }
    false
}

/// The words of SQL text with their parenthesis depth; a `;` comes as itself, any other
/// token (a quoted string or name, a number, a symbol) as an empty word.
struct Words<'a> {
    text: &'a [u8],
    depth: u32,
}

impl<'a> Words<'a> {
    fn next(&mut self) -> Option<(&'a [u8], u32)> {
        loop {
            let text = self.text;
            let (&c, rest) = text.split_first()?;
            let skip = |end: Option<usize>| end.map_or(&text[text.len()..], |e| &text[e..]);
            match c {
                // The server's blanks (a vertical tab among them from PostgreSQL 16 on).
                b' ' | b'\t' | b'\n' | b'\r' | b'\x0b' | b'\x0c' => self.text = rest,
                // A line comment ends at a line feed or a carriage return.
                b'-' if rest.first() == Some(&b'-') => {
                    self.text = skip(text.iter().position(|&b| b == b'\n' || b == b'\r'));
                }
                b'/' if rest.first() == Some(&b'*') => {
                    // Block comments nest.
                    let mut level = 0usize;
                    let mut i = 0;
                    while i + 1 < text.len() {
                        match &text[i..i + 2] {
                            b"/*" => {
                                level += 1;
                                i += 2;
                            }
                            b"*/" => {
                                level -= 1;
                                i += 2;
                                if level == 0 {
                                    break;
                                }
                            }
                            _ => i += 1,
                        }
                    }
                    self.text = if level == 0 {
                        &text[i..]
                    } else {
                        &text[text.len()..]
                    };
                }
                b'\'' | b'"' => {
                    // A doubled quote stays inside; backslashes do not end a quote here
                    // (an E'' string with `\'` at worst hides the words after it).
                    let mut i = 1;
                    while i < text.len() {
                        if text[i] == c {
                            if text.get(i + 1) == Some(&c) {
                                i += 2;
                                continue;
                            }
                            break;
                        }
                        i += 1;
                    }
                    self.text = &text[(i + 1).min(text.len())..];
                    return Some((&[], self.depth));
                }
                b'$' => {
                    // A dollar quote: $tag$ ... $tag$.
                    let tag_end = rest
                        .iter()
                        .position(|&b| !(b.is_ascii_alphanumeric() || b == b'_'))
                        .map(|p| p + 1);
                    match tag_end.filter(|&e| text.get(e) == Some(&b'$')) {
                        Some(e) => {
                            let tag = &text[..=e];
                            let body = &text[e + 1..];
                            let close = body.windows(tag.len()).position(|w| w == tag);
                            self.text =
                                close.map_or(&text[text.len()..], |p| &body[p + tag.len()..]);
                        }
                        None => self.text = rest,
                    }
                    return Some((&[], self.depth));
                }
                b'(' => {
                    self.depth += 1;
                    self.text = rest;
                    return Some((&[], self.depth));
                }
                b')' => {
                    self.depth = self.depth.saturating_sub(1);
                    self.text = rest;
                    return Some((&[], self.depth));
                }
                c if c.is_ascii_alphabetic() || c == b'_' || c >= 0x80 => {
                    let end = text
                        .iter()
                        .position(|&b| {
                            !(b.is_ascii_alphanumeric() || b == b'_' || b == b'$' || b >= 0x80)
                        })
                        .unwrap_or(text.len());
                    self.text = &text[end..];
                    return Some((&text[..end], self.depth));
                }
                b';' => {
                    self.text = rest;
                    return Some((&text[..1], self.depth));
                }
                _ => {
                    self.text = rest;
                    return Some((&[], self.depth));
                }
            }
        }
    }
}

#[cfg(test)]
mod tests {
    use super::is_copy_from_stdin;

    #[test]
    fn copy_from_stdin_is_told_from_other_statements() {
        let yes = [
            "COPY t FROM STDIN",
            "copy t (a, b) from stdin with (format binary)",
            "  -- load\n/* a /* nested */ comment */ Copy t\nFROM\tStdIn",
            "COPY \"odd (name\" FROM STDIN",
            "-- load\rCOPY t FROM STDIN",
            "COPY\x0bt FROM\x0bSTDIN",
            " ; ;COPY t FROM STDIN",
        ];
        let no = [
            "COPY t TO STDOUT",
            "COPY (SELECT 'from stdin') TO STDOUT",
            "COPY t FROM '/tmp/stdin'",
            "COPY t FROM PROGRAM 'cat stdin'",
            "SELECT 'COPY t FROM STDIN'",
            "SELECT 1; COPY t FROM STDIN",
            "-- COPY t FROM STDIN\nSELECT 1",
            "COPY (SELECT a FROM stdin) TO STDOUT",
            "COPY $$ FROM STDIN $$",
            "COPY",
            "",
            "/* unterminated COPY t FROM STDIN",
        ];
        for sql in yes {
            assert!(is_copy_from_stdin(sql), "{sql:?}");
        }
        for sql in no {
            assert!(!is_copy_from_stdin(sql), "{sql:?}");
        }
    }
}
