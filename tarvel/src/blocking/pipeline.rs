//! Explicit pipelines: several statements sent in one write, their answers read in order.

use std::panic::{catch_unwind, resume_unwind, AssertUnwindSafe};

use tarvel_types::ToSql;

use super::query::is_stale_statement;
use super::Client;
pub use crate::client_shared::pipeline::PipelineResult;
use crate::client_shared::pipeline::{assemble, fresh_types, Item, Items, Read, Reader};
use crate::error::Error;
use crate::statement::ToStatement;

/// Statements queued to be sent together; see [`Client::pipeline`].
///
/// Errors follow the server's rules: a failing statement fails, and so does every statement
/// after it up to the next [`sync`](Pipeline::sync) (they are skipped, reported as
/// [`Error::Skipped`]); without BEGIN, the statements between two Syncs are one implicit
/// transaction, so those before the failing one are rolled back too. Statements after the
/// Sync run as usual. Put a Sync after each statement whose error must not touch the others.
pub struct Pipeline<'c, 'p> {
    client: &'c mut Client,
    items: Items<'p, dyn ToSql + 'p>,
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
            items: Items::new(),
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
        self.items.push(statement, cached, source, params)
    }

    /// Queues a Sync: an error before it skips nothing after it.
    pub fn sync(&mut self) {
        self.items.sync();
    }

    /// The number of statements queued.
    pub fn len(&self) -> usize {
        self.items.len()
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
            self.items.write(&mut client.conn)?;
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

        let mut reader = Reader::new();
        for item in &self.items.items {
            let Item::Statement { cached, .. } = item else {
                loop {
                    match reader.group_event(client.next_event()?) {
                        Read::More => {}
                        Read::Done => break,
                        Read::Error(e) if client.is_closed() => return Err(Error::Db(e)),
                        Read::Error(e) => reader.commit_failed(e),
                        Read::Unexpected(other) => return Err(client.unexpected(other)),
                    }
                }
                continue;
            };
            if !reader.begin_statement() {
                continue;
            }
            loop {
                match reader.statement_event(client.next_event()?) {
                    Read::More => {}
                    Read::Done => break,
                    Read::Error(e) => {
                        if is_stale_statement(&e) {
                            if let Some(sql) = cached {
                                client.statements.remove(sql);
                            }
                        }
                        reader.statement_failed(client.server_error(e));
                        break;
                    }
                    Read::Unexpected(other) => return Err(client.unexpected(other)),
                }
            }
        }
        let answers = reader.finish();

        // Columns: the statement's, or those the server described afresh (unnamed
        // statements), with any type met for the first time described now.
        let fresh = fresh_types(&answers);
        client.resolve_types(fresh)?;
        let results = assemble(
            &self.items,
            answers,
            client,
            Client::columns,
            Client::make_row,
        );
        Ok(results)
    }
}
