//! A pipeline's queue and the assembly of its answers, the same for both clients: the
//! front ends read the events and describe the types, in their own way.

use std::sync::Arc;

use tarvel_types::{ToSql, Type};

use crate::error::{DbError, Error};
use crate::proto::{Connection, DataRow, Event, FieldDescription};
use crate::row::{Column, Row};
use crate::statement::{Source, Statement};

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
        let mut groups = 0;
        let mut n = 0;
        for item in &self.items {
            match item {
                Item::Sync => {
                    conn.sync()?;
                    groups += 1;
                }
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
                    .map_err(|e| in_pipeline(e, n))?;
                    if unnamed {
                        conn.describe_portal("")?;
                    }
                    conn.execute("", 0)?;
                    n += 1;
                }
            }
        }
        Ok(groups)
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
