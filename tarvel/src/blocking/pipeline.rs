//! Explicit pipelines: several statements sent in one write, their answers read in order.

use std::panic::{catch_unwind, resume_unwind, AssertUnwindSafe};
use std::sync::Arc;

use tarvel_types::{ToSql, Type};

use super::query::{is_stale_statement, rows_affected};
use super::Client;
use crate::error::Error;
use crate::proto::{DataRow, Event, FieldDescription};
use crate::row::{Column, Row};
use crate::statement::{Source, Statement, ToStatement};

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

enum Item<'p> {
    Statement {
        statement: Statement,
        /// The SQL text the statement was cached under, if it was.
        cached: Option<String>,
        params: Vec<&'p dyn ToSql>,
    },
    Sync,
}

/// Statements queued to be sent together; see [`Client::pipeline`].
///
/// Errors follow the server's rules: a failing statement fails, and so does every statement
/// after it up to the next [`sync`](Pipeline::sync) (they are skipped, reported as
/// [`Error::Skipped`]); without BEGIN, the statements between two Syncs are one implicit
/// transaction, so those before the failing one are rolled back too. Statements after the
/// Sync run as usual. Put a Sync after each statement whose error must not touch the others.
pub struct Pipeline<'c, 'p> {
    client: &'c mut Client,
    items: Vec<Item<'p>>,
}

impl Client {
    /// Starts a pipeline: statements (with parameters) queued, then sent in one write by
    /// [`Pipeline::run`], which reads the answers in order.
    ///
    /// ```no_run
    /// # fn main() -> Result<(), tarvel::Error> {
    /// # let mut client = tarvel::Client::connect("")?;
    /// // The parameters live until the pipeline runs.
    /// let ids: Vec<i32> = (0..100).collect();
    /// let mut pipeline = client.pipeline();
    /// for id in &ids {
    ///     pipeline.push("INSERT INTO t VALUES ($1)", &[id])?;
    /// }
    /// pipeline.push("SELECT count(*) FROM t", &[])?;
    /// let results = pipeline.run()?;
    /// let count: i64 = results[100].as_ref().unwrap().rows()[0].get(0)?;
    /// # Ok(())
    /// # }
    /// ```
    pub fn pipeline<'p>(&mut self) -> Pipeline<'_, 'p> {
        Pipeline {
            client: self,
            items: Vec::new(),
        }
    }
}

impl<'p> Pipeline<'_, 'p> {
    /// Queues a statement. SQL text is prepared now (once: the statement cache keeps it),
    /// so that its parameters can be checked against their types before anything is sent.
    pub fn push<S>(&mut self, statement: &S, params: &[&'p dyn ToSql]) -> Result<(), Error>
    where
        S: ?Sized + ToStatement,
    {
        let source = statement.as_source();
        let (statement, cached) = self.client.statement_for(&source)?;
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

    /// Queues a Sync: an error before it skips nothing after it.
    pub fn sync(&mut self) {
        if !matches!(self.items.last(), None | Some(Item::Sync)) {
            self.items.push(Item::Sync);
        }
    }

    /// The number of statements queued.
    pub fn len(&self) -> usize {
        self.items
            .iter()
            .filter(|i| matches!(i, Item::Statement { .. }))
            .count()
    }

    /// Whether no statement is queued.
    pub fn is_empty(&self) -> bool {
        self.len() == 0
    }

    /// Sends every statement in one write (a Sync added at the end) and reads the answers:
    /// one result per statement, in order. A parameter that its type refuses fails the
    /// whole call before anything is sent; a connection error fails it too. When the
    /// implicit commit at a Sync fails (a deferred constraint), the group's last statement
    /// gives that error: none of the group took effect.
    pub fn run(mut self) -> Result<Vec<Result<PipelineResult, Error>>, Error> {
        self.sync();
        let client = &mut *self.client;
        let mark = client.conn.mark();
        // A parameter's `to_sql` may panic: what was queued is dropped first (see
        // `Client::start_statement`).
        let queued = catch_unwind(AssertUnwindSafe(|| {
            client.queue_closes()?;
            let mut n = 0;
            for item in &self.items {
                match item {
                    Item::Sync => client.conn.sync()?,
                    Item::Statement {
                        statement, params, ..
                    } => {
                        let unnamed = statement.name().is_empty();
                        if unnamed {
                            let oids: Vec<u32> = statement.params().iter().map(Type::oid).collect();
                            client.conn.parse("", statement.sql(), &oids)?;
                        }
                        client
                            .conn
                            .bind("", statement.name(), params, statement.params())
                            .map_err(|e| in_pipeline(e, n))?;
                        if unnamed {
                            client.conn.describe_portal("")?;
                        }
                        client.conn.execute("", 0)?;
                        n += 1;
                    }
                }
            }
            Ok(())
        }))
        .unwrap_or_else(|panic| {
            client.conn.rollback(mark);
            client.closes_queued = 0;
            resume_unwind(panic)
        });
        if let Err(e) = queued {
            client.conn.rollback(mark);
            client.closes_queued = 0;
            return Err(e);
        }
        client.closes_sent();
        client.write_out()?;

        // Each statement's answer, read raw; rows are made once every type is known.
        struct Answer {
            fields: Option<Vec<FieldDescription>>,
            rows: Vec<DataRow>,
            tag: Option<String>,
        }
        let mut answers: Vec<Result<Answer, Error>> = Vec::new();
        let mut current: Option<Answer> = None;
        let mut failed = false;
        for item in &self.items {
            let Item::Statement { cached, .. } = item else {
                // The group's ReadyForQuery (past an error, the skipped statements' answers
                // never come).
                loop {
                    match client.next_event()? {
                        Event::ReadyForQuery(_) => break,
                        Event::CloseComplete => {}
                        // The group's implicit commit failed (a deferred constraint): none
                        // of it took effect, and its last statement reports why.
                        Event::Error(e) if client.is_closed() => return Err(Error::Db(e)),
                        Event::Error(e) => {
                            if let Some(last @ Ok(_)) = answers.last_mut() {
                                *last = Err(Error::Db(e));
                            }
                        }
                        other => return Err(client.unexpected(other)),
                    }
                }
                failed = false;
                continue;
            };
            if failed {
                answers.push(Err(Error::Skipped));
                continue;
            }
            current.get_or_insert(Answer {
                fields: None,
                rows: Vec::new(),
                tag: None,
            });
            loop {
                match client.next_event()? {
                    Event::ParseComplete
                    | Event::BindComplete
                    | Event::CloseComplete
                    | Event::NoData => {}
                    // A COPY TO STDOUT run as a statement: its data are dropped, as a
                    // query's (`Client::copy_out` reads them).
                    Event::CopyOut(_) | Event::CopyData(_) | Event::CopyDone => {}
                    Event::RowDescription(fields) => {
                        if let Some(a) = current.as_mut() {
                            a.fields = Some(fields);
                        }
                    }
                    Event::DataRow(row) => {
                        if let Some(a) = current.as_mut() {
                            a.rows.push(row);
                        }
                    }
                    Event::CommandComplete(tag) => {
                        let mut answer = current.take().expect("an answer in progress");
                        answer.tag = Some(tag);
                        answers.push(Ok(answer));
                        break;
                    }
                    Event::EmptyQuery => {
                        answers.push(Ok(current.take().expect("an answer in progress")));
                        break;
                    }
                    Event::Error(e) => {
                        current = None;
                        if is_stale_statement(&e) {
                            if let Some(sql) = cached {
                                client.statements.remove(sql);
                            }
                        }
                        answers.push(Err(client.server_error(e)));
                        failed = true;
                        break;
                    }
                    other => return Err(client.unexpected(other)),
                }
            }
        }

        // Columns: the statement's, or those the server described afresh (unnamed
        // statements), with any type met for the first time described now.
        let statements = self.items.iter().filter_map(|i| match i {
            Item::Statement { statement, .. } => Some(statement),
            Item::Sync => None,
        });
        let fresh: Vec<u32> = answers
            .iter()
            .filter_map(|a| a.as_ref().ok()?.fields.as_ref())
            .flatten()
            .map(|f| f.type_oid)
            .collect();
        client.resolve_types(fresh)?;
        let mut results = Vec::with_capacity(answers.len());
        for (answer, statement) in answers.into_iter().zip(statements) {
            results.push(answer.and_then(|a| {
                let columns: Arc<[Column]> = match &a.fields {
                    Some(fields) => client.columns(fields)?,
                    None => statement.columns_arc().clone(),
                };
                let rows = a
                    .rows
                    .into_iter()
                    .map(|data| client.make_row(&columns, data))
                    .collect::<Result<Vec<_>, _>>()?;
                Ok(PipelineResult {
                    rows,
                    rows_affected: a.tag.as_deref().map_or(0, rows_affected),
                })
            }));
        }
        Ok(results)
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
