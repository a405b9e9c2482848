//! Explicit pipelines: several statements sent in one write, their answers read in order.

use std::panic::{catch_unwind, resume_unwind, AssertUnwindSafe};

use tarvel_types::ToSql;

use super::query::is_stale_statement;
use super::Client;
pub use crate::client_shared::pipeline::PipelineResult;
use crate::client_shared::pipeline::{
    assemble, fresh_types, Item, Items, Read, Reader, COPY_IN_REFUSED,
};
use crate::error::Error;
use crate::proto::Event;
use crate::statement::ToStatement;

/// Statements queued to be sent together; see [`Client::pipeline`].
///
/// Errors follow the server's rules: a failing statement fails, and so does every statement
/// after it up to the next [`sync`](Pipeline::sync) (they are skipped, reported as
/// [`Error::Skipped`]); without BEGIN, the statements between two Syncs are one implicit
/// transaction, so those before the failing one are rolled back too. Statements after the
/// Sync run as usual. Put a Sync after each statement whose error must not touch the others.
///
/// `COPY ... TO STDOUT` runs, its data dropped (its result counts the rows; read them with
/// [`copy_out`](Client::copy_out)). `COPY ... FROM STDIN` cannot run here, since nobody
/// feeds it: it fails with the server's error `COPY from stdin failed: COPY FROM STDIN cannot
/// run in a pipeline (use copy_in)` (SQLSTATE 57014), as any failing statement does: the
/// statements after it up to the next Sync are skipped, those after the Sync run as usual,
/// and the connection stays usable (what follows the COPY is sent only once it has been
/// refused). Use [`copy_in`](Client::copy_in) for COPY FROM STDIN.
pub struct Pipeline<'c, 'p> {
    client: &'c mut Client,
    items: Items<'p, dyn ToSql + 'p>,
}

impl Client {
    /// Writes and sends the pipeline's items from `start` on (see `Items::write_segment`),
    /// after a COPY FROM STDIN; gives where it stopped. Their parameters were checked before
    /// anything was sent, so an error here (a parameter whose conversion changed its mind)
    /// closes the connection: the server has the first part of the pipeline.
    fn write_segment(
        &mut self,
        items: &Items<'_, dyn ToSql + '_>,
        start: usize,
    ) -> Result<usize, Error> {
        let written = catch_unwind(AssertUnwindSafe(|| {
            items.write_segment(&mut self.conn, start)
        }))
        .unwrap_or_else(|panic| {
            self.conn
                .close("a parameter's conversion panicked in the middle of a pipeline");
            resume_unwind(panic)
        });
        match written {
            Ok(written) => {
                self.write_out()?;
                Ok(written)
            }
            Err(e) => {
                self.conn
                    .close(format!("the rest of a pipeline could not be written: {e}"));
                Err(e)
            }
        }
    }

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
        let items = &self.items;
        let mark = client.conn.mark();
        // A COPY FROM STDIN cuts the write in two (see `Items::write_segment`); every
        // parameter is still written (and checked) before anything is sent.
        let copy_in = items.has_copy_in();
        // A parameter's `to_sql` may panic: what was queued is dropped first (see
        // `Client::start_statement`).
        let queued = catch_unwind(AssertUnwindSafe(|| {
            client.queue_closes()?;
            if !copy_in {
                items.write(&mut client.conn)?;
                return Ok(items.items.len());
            }
            let checked = client.conn.mark();
            items.write(&mut client.conn)?;
            client.conn.rollback(checked);
            items.write_segment(&mut client.conn, 0)
        }))
        .unwrap_or_else(|panic| {
            client.conn.rollback(mark);
            client.closes_queued = 0;
            resume_unwind(panic)
        });
        let mut written = match queued {
            Ok(written) => written,
            Err(e) => {
                client.conn.rollback(mark);
                client.closes_queued = 0;
                return Err(e);
            }
        };
        client.closes_sent();
        client.write_out()?;

        let mut reader = Reader::new();
        for (i, item) in items.items.iter().enumerate() {
            if i >= written {
                written = client.write_segment(items, written)?;
            }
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
                    // Nobody feeds a COPY FROM STDIN here: it is refused (the server's error
                    // is its answer), and what follows goes out behind the refusal.
                    Read::Unexpected(Event::CopyIn(_)) => {
                        client.conn.refuse_copy_in(COPY_IN_REFUSED)?;
                        written = client.write_segment(items, written)?;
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
