//! Cancel requests and timeouts.
//!
//! A cancel request goes on a new connection and stops whatever the server process runs
//! when it lands, which may be a later statement than the one meant. So a cancel closes the
//! gate first: no request is queued until the server has taken the cancel (it closes the
//! cancel connection after signalling the process) and every request already in flight
//! has its answer. The 57014 can only reach those in-flight requests, never a request
//! queued after the cancel began.

use std::future::Future;
use std::sync::{Arc, Weak};
use std::time::Duration;

use tokio::io::{AsyncReadExt, AsyncWriteExt};

use super::conn::Shared;
use super::Client;
use crate::config::{Config, Target};
use crate::error::Error;
use crate::proto::CancelKey;

/// How long the server may take to take a cancel request.
const CANCEL_LIMIT: Duration = Duration::from_secs(10);

/// Where a connection's cancel requests go.
#[derive(Clone, Debug)]
pub(crate) struct CancelTarget {
    pub(crate) config: Arc<Config>,
    pub(crate) target: Target,
    pub(crate) encryption: super::connect::Encryption,
    pub(crate) key: CancelKey,
}

/// Cancels the statements a connection runs, from any task; from
/// [`Client::cancel_token`].
#[derive(Clone, Debug)]
pub struct CancelToken {
    shared: Weak<Shared>,
    target: Option<CancelTarget>,
}

/// Opens the gate again however the cancel ends (a dropped future included).
struct GateGuard(Arc<Shared>);

impl Drop for GateGuard {
    fn drop(&mut self) {
        self.0.end_cancel();
    }
}

impl CancelToken {
    /// Asks the server to cancel what the connection runs now, and waits until the
    /// requests in flight have their answers (the cancelled ones end with SQLSTATE 57014).
    /// Requests queued meanwhile wait and are sent after: none of them can be cancelled by
    /// this. The cancel request goes the way the connection went (TLS when it is on TLS).
    pub async fn cancel(&self) -> Result<(), Error> {
        self.cancel_within(CANCEL_LIMIT).await
    }

    /// Cancels as [`cancel`](CancelToken::cancel) does; when the requests in flight have
    /// not all been answered `limit` after the cancel landed, the connection is closed (the
    /// server does not answer: every waiting request gets the error).
    async fn cancel_within(&self, limit: Duration) -> Result<(), Error> {
        let Some(shared) = self.shared.upgrade() else {
            return Ok(());
        };
        let Some(target) = &self.target else {
            return Err(Error::Config(
                "the server sent no cancel key for this connection".into(),
            ));
        };
        shared.begin_cancel();
        let gate = GateGuard(shared);
        let sent = tokio::time::timeout(CANCEL_LIMIT, send_cancel(target)).await;
        match sent {
            Ok(Ok(())) => {}
            Ok(Err(e)) => return Err(e),
            Err(_) => {
                // Whether it will land is unknown: the connection cannot be trusted to
                // give a later statement its own answer.
                gate.0
                    .close_all("a cancel request went unanswered; the connection is closed");
                return Err(Error::Timeout(
                    "the server did not take the cancel request".into(),
                ));
            }
        }
        if tokio::time::timeout(limit, gate.0.drained()).await.is_err() {
            gate.0
                .close_all("the server did not answer after a cancel; the connection is closed");
            return Err(Error::Timeout(
                "the server did not answer after a cancel; the connection is closed".into(),
            ));
        }
        drop(gate);
        Ok(())
    }
}

async fn send_cancel(target: &CancelTarget) -> Result<(), Error> {
    let (mut stream, _) =
        super::connect::open_encrypted(&target.config, &target.target, target.encryption).await?;
    stream.write_all(&target.key.request()).await?;
    stream.flush().await?;
    // The server answers nothing and closes the connection once it has signalled the
    // process: the end of the stream says the cancel has landed.
    let mut rest = [0u8; 16];
    while stream.read(&mut rest).await? > 0 {}
    Ok(())
}

impl Client {
    /// A token that cancels this connection's running statements from another task, once
    /// the server sent its key.
    pub fn cancel_token(&self) -> Option<CancelToken> {
        cancel_token(&self.shared)
    }

    /// Limits how long each query method of this client waits for its answer (`None`, the
    /// default: no limit), as [`timeout`](Client::timeout) does for one call; a pipeline's
    /// [`run`](super::Pipeline::run) and each step of a COPY (starting it, each row read or
    /// chunk of rows sent, its end) are limited alike. Past the limit
    /// the request is cancelled and fails with [`Error::Timeout`], and the connection stays
    /// usable (it is closed only when the server does not answer after the cancel either).
    /// In a pipeline, only the statement cancelled fails with the timeout, as in the
    /// blocking client's: the other groups keep their answers.
    pub fn set_query_timeout(&self, timeout: Option<Duration>) {
        *self
            .shared
            .query_timeout
            .lock()
            .unwrap_or_else(|p| p.into_inner()) = timeout;
    }

    /// Runs `operation` under the limit of [`set_query_timeout`](Client::set_query_timeout).
    pub(crate) async fn limited<T>(
        &self,
        operation: impl Future<Output = Result<T, Error>>,
    ) -> Result<T, Error> {
        limited(&self.shared, operation).await
    }

    /// Runs `operation` (a query of this client) with a time limit. When the limit passes,
    /// the operation is dropped, the server is asked to cancel what it runs, and
    /// [`Error::Timeout`] is returned once the connection is in step again; requests made
    /// after the limit passed never see the cancel.
    ///
    /// ```no_run
    /// # async fn run(client: &tarvel::tokio::Client) -> Result<(), tarvel::Error> {
    /// use std::time::Duration;
    ///
    /// let slow = client.timeout(Duration::from_millis(100), client.execute("SELECT pg_sleep(10)", &[])).await;
    /// assert!(matches!(slow, Err(tarvel::Error::Timeout(_))));
    /// # Ok(())
    /// # }
    /// ```
    pub async fn timeout<T>(
        &self,
        limit: Duration,
        operation: impl Future<Output = Result<T, Error>>,
    ) -> Result<T, Error> {
        timeout(&self.shared, limit, operation).await
    }
}

/// Runs `operation`, a wait of the connection behind `shared` (a query, a pipeline, a step of
/// a COPY), under the limit of [`Client::set_query_timeout`].
pub(crate) async fn limited<T>(
    shared: &Arc<Shared>,
    operation: impl Future<Output = Result<T, Error>>,
) -> Result<T, Error> {
    match query_timeout(shared) {
        Some(limit) => timeout(shared, limit, operation).await,
        None => operation.await,
    }
}

/// The limit of [`Client::set_query_timeout`] of the connection behind `shared`.
pub(crate) fn query_timeout(shared: &Shared) -> Option<Duration> {
    *shared
        .query_timeout
        .lock()
        .unwrap_or_else(|p| p.into_inner())
}

/// [`Client::timeout`] for the connection behind `shared`.
async fn timeout<T>(
    shared: &Arc<Shared>,
    limit: Duration,
    operation: impl Future<Output = Result<T, Error>>,
) -> Result<T, Error> {
    match tokio::time::timeout(limit, operation).await {
        Ok(result) => result,
        Err(_) => {
            cancel_for_timeout(shared, limit).await?;
            Err(timed_out(limit))
        }
    }
}

/// Cancels what the connection behind `shared` runs because a wait passed its `limit`, and
/// waits until every request in flight has its answer; when that fails, the connection is
/// closed and the error says so.
pub(crate) async fn cancel_for_timeout(shared: &Arc<Shared>, limit: Duration) -> Result<(), Error> {
    let token = cancel_token(shared).ok_or_else(|| {
        shared.close_all("a timed-out statement could not be cancelled");
        Error::Timeout("the server sent no cancel key; the connection is closed".into())
    })?;
    token
        .cancel_within(limit.clamp(Duration::from_secs(1), CANCEL_LIMIT))
        .await
}

/// The error of a statement cancelled for the query timeout `limit`.
pub(crate) fn timed_out(limit: Duration) -> Error {
    Error::Timeout(format!(
        "the statement did not finish within {limit:?} and was cancelled"
    ))
}

/// The cancel token of the connection behind `shared`, once the server sent its key.
fn cancel_token(shared: &Arc<Shared>) -> Option<CancelToken> {
    shared.cancel_target.as_ref()?;
    Some(CancelToken {
        shared: Arc::downgrade(shared),
        target: shared.cancel_target.clone(),
    })
}
