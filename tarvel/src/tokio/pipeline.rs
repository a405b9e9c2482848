//! Explicit pipelines, as the blocking client's: several statements queued in one critical
//! section and sent in one write, their answers read in order. The pipeline is made from
//! `&self`, so other tasks' requests go on around it (before it or after it, never inside).

use tarvel_types::ToSql;

use super::conn::Queue;
use super::query::{resolve_types, statement_for, unexpected};
use super::Client;
pub use crate::client_shared::pipeline::PipelineResult;
use crate::client_shared::pipeline::{assemble, fresh_types, Item, Items, Read, Reader};
use crate::error::{Error, SqlState};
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
    ///
    /// The run is under the client's [`set_query_timeout`](Client::set_query_timeout), as
    /// the blocking pipeline is: past the limit, the statement running is cancelled and
    /// fails with [`Error::Timeout`] (those after it up to the next Sync are skipped), the
    /// other groups keep their answers (those before it committed, those after it ran).
    /// A pipeline that could not even be sent in time fails as a whole with the timeout.
    pub async fn run(mut self) -> Result<Vec<Result<PipelineResult, Error>>, Error> {
        self.sync();
        let shared = self.client.shared.clone();
        let limit = super::cancel::query_timeout(&shared);
        let mut deadline = Deadline {
            at: limit.and_then(|l| tokio::time::Instant::now().checked_add(l)),
            limit: limit.unwrap_or_default(),
            cancelled: false,
        };
        let items = &self.items;
        let queued = shared.enqueue_groups(
            Queue {
                unbounded: true,
                ..Queue::default()
            },
            |state| items.write(&mut state.conn),
        );
        // Waiting for the connection (another task's COPY or cancel): nothing of this
        // pipeline runs yet, so there is nothing to cancel.
        let queued = match deadline.at {
            Some(at) => tokio::time::timeout_at(at, queued)
                .await
                .map_err(|_| super::cancel::timed_out(deadline.limit))?,
            None => queued.await,
        };
        let mut responses = queued?.into_iter();
        let end = responses.as_slice().last().map_or(0, |r| r.end);
        deadline.wait(&shared, shared.send_upto(end)).await?;

        let mut response = responses.next().expect("one answer per group");
        let mut reader = Reader::new();
        for item in &items.items {
            let Item::Statement { cached, .. } = item else {
                loop {
                    match reader.group_event(deadline.wait(&shared, response.next()).await?) {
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
                match reader.statement_event(deadline.wait(&shared, response.next()).await?) {
                    Read::More => {}
                    Read::Done => break,
                    Read::Error(e) => {
                        if super::query::is_stale_statement(&e) {
                            if let Some(sql) = cached {
                                shared.lock().statements.remove(sql);
                            }
                        }
                        let e = if deadline.cancelled && e.code() == &SqlState::QUERY_CANCELED {
                            super::cancel::timed_out(deadline.limit)
                        } else {
                            Error::Db(e)
                        };
                        reader.statement_failed(e);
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
        deadline
            .wait(&shared, resolve_types(&shared, fresh))
            .await?;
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

/// The client's query timeout over a pipeline's run.
struct Deadline {
    at: Option<tokio::time::Instant>,
    limit: std::time::Duration,
    /// The limit passed and the cancel was taken: the server's 57014 is the timeout's.
    cancelled: bool,
}

impl Deadline {
    /// Waits for `wait` (the pipeline's write, or its next answer). When the limit passes
    /// first, what the server runs is cancelled (once), and `wait` goes on meanwhile: the
    /// server reaches the pipeline's Syncs only if the rest of it is written.
    async fn wait<T>(
        &mut self,
        shared: &std::sync::Arc<super::conn::Shared>,
        wait: impl std::future::Future<Output = Result<T, Error>>,
    ) -> Result<T, Error> {
        use std::future::Future;
        use std::task::Poll;
        let mut wait = std::pin::pin!(wait);
        let Some(at) = self.at.filter(|_| !self.cancelled) else {
            return wait.await;
        };
        if let Ok(result) = tokio::time::timeout_at(at, wait.as_mut()).await {
            return result;
        }
        self.cancelled = true;
        let mut cancel = std::pin::pin!(super::cancel::cancel_for_timeout(shared, self.limit));
        let mut done = None;
        std::future::poll_fn(|cx| {
            if done.is_none() {
                if let Poll::Ready(result) = wait.as_mut().poll(cx) {
                    done = Some(result);
                }
            }
            cancel.as_mut().poll(cx)
        })
        .await?;
        match done {
            Some(result) => result,
            None => wait.await,
        }
    }
}
