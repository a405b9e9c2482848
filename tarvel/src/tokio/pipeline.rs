//! Explicit pipelines, as the blocking client's: several statements queued in one critical
//! section and sent in one write, their answers read in order. The pipeline is made from
//! `&self`, so other tasks' requests go on around it (before it or after it, never inside).

use tarvel_types::ToSql;

use super::conn::Queue;
use super::query::{resolve_types, statement_for, unexpected};
use super::Client;
pub use crate::client_shared::pipeline::PipelineResult;
use crate::client_shared::pipeline::{assemble, fresh_types, Item, Items, Read, Reader};
use crate::error::Error;
use crate::row::Row;
use crate::statement::ToStatement;

/// Statements queued to be sent together; see [`Client::pipeline`]. The server's rules for
/// errors are the blocking [`Pipeline`](crate::blocking::Pipeline)'s: a failing statement
/// fails, the statements after it up to the next [`sync`](Pipeline::sync) are skipped
/// ([`Error::Skipped`]) and, without BEGIN, those before it in the same group are rolled
/// back; statements after the Sync run as usual.
///
/// `COPY ... TO STDOUT` runs, its data dropped (its result counts the rows; read them with
/// [`copy_out`](Client::copy_out)). `COPY ... FROM STDIN` is refused when it is queued
/// (comments before it are seen through): nobody could feed it here, so use
/// [`copy_in`](Client::copy_in).
pub struct Pipeline<'c, 'p> {
    client: &'c Client,
    items: Items<'p, dyn ToSql + Sync + 'p>,
}

impl Client {
    /// Starts a pipeline: statements (with parameters) queued, then sent in one write by
    /// [`Pipeline::run`], which reads the answers in order.
    ///
    /// ```no_run
    /// # async fn run(client: &tarvel::tokio::Client) -> Result<(), tarvel::Error> {
    /// let ids: Vec<i32> = (0..100).collect();
    /// let mut pipeline = client.pipeline();
    /// for id in &ids {
    ///     pipeline.push("INSERT INTO t VALUES ($1)", &[id]).await?;
    /// }
    /// pipeline.push("SELECT count(*) FROM t", &[]).await?;
    /// let results = pipeline.run().await?;
    /// let count: i64 = results[100].as_ref().unwrap().rows()[0].get(0)?;
    /// # Ok(())
    /// # }
    /// ```
    pub fn pipeline<'p>(&self) -> Pipeline<'_, 'p> {
        Pipeline {
            client: self,
            items: Items::new(),
        }
    }
}

impl<'p> Pipeline<'_, 'p> {
    /// Queues a statement (SQL text, prepared and cached on first use, or a
    /// [`Statement`](crate::Statement)) with its parameters; the number of parameters is
    /// checked now, the values when the pipeline runs. Preparing it is under the client's
    /// [`set_query_timeout`](Client::set_query_timeout).
    pub async fn push<S>(
        &mut self,
        statement: &S,
        params: &[&'p (dyn ToSql + Sync)],
    ) -> Result<(), Error>
    where
        S: ?Sized + ToStatement + Sync,
    {
        let source = statement.as_source();
        let shared = &self.client.shared;
        let (statement, cached) =
            super::cancel::limited(shared, statement_for(shared, &source)).await?;
        self.items.push(statement, cached, source, params)
    }

    /// Ends a group: an error in a statement before it skips no statement after it.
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

    /// Sends every statement in one write (a Sync at the end) and reads the answers: one
    /// result per statement, in order. The outer error is for the pipeline as a whole (a
    /// refused parameter, which sends nothing; a lost connection).
    /// The whole run is under the client's
    /// [`set_query_timeout`](Client::set_query_timeout).
    pub async fn run(self) -> Result<Vec<Result<PipelineResult, Error>>, Error> {
        let shared = self.client.shared.clone();
        super::cancel::limited(&shared, self.run_unlimited()).await
    }

    async fn run_unlimited(mut self) -> Result<Vec<Result<PipelineResult, Error>>, Error> {
        self.sync();
        let shared = self.client.shared.clone();
        let items = &self.items;
        let mut responses = shared
            .enqueue_groups(
                Queue {
                    unbounded: true,
                    ..Queue::default()
                },
                |state| items.write(&mut state.conn),
            )
            .await?
            .into_iter();
        let end = responses.as_slice().last().map_or(0, |r| r.end);
        shared.send_upto(end).await?;

        let mut response = responses.next().expect("one answer per group");
        let mut reader = Reader::new();
        for item in &items.items {
            let Item::Statement { cached, .. } = item else {
                loop {
                    match reader.group_event(response.next().await?) {
                        Read::More => {}
                        Read::Done => break,
                        Read::Error(e) if e.is_fatal() => return Err(Error::Db(e)),
                        Read::Error(e) => reader.commit_failed(e),
                        Read::Unexpected(other) => return Err(unexpected(&shared, other)),
                    }
                }
                if let Some(next) = responses.next() {
                    response = next;
                }
                continue;
            };
            if !reader.begin_statement() {
                continue;
            }
            loop {
                match reader.statement_event(response.next().await?) {
                    Read::More => {}
                    Read::Done => break,
                    Read::Error(e) => {
                        if super::query::is_stale_statement(&e) {
                            if let Some(sql) = cached {
                                shared.lock().statements.remove(sql);
                            }
                        }
                        reader.statement_failed(Error::Db(e));
                        break;
                    }
                    Read::Unexpected(other) => return Err(unexpected(&shared, other)),
                }
            }
        }
        let answers = reader.finish();

        // Columns: the statement's, or those the server described afresh (unnamed
        // statements), with any type met for the first time described now.
        let fresh = fresh_types(&answers);
        resolve_types(&shared, fresh).await?;
        let results = assemble(
            items,
            answers,
            &mut (),
            |(), fields| super::query::columns(&shared.lock().types, fields),
            |(), columns, data| Row::new(columns.clone(), data),
        );
        Ok(results)
    }
}
