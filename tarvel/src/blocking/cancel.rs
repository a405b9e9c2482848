//! Cancellation: a token that cancels the running statement from any thread, and query
//! timeouts built on it.
//!
//! A cancel request travels on a new connection, and the server signals the statement's
//! process without answering. It can reach the server after the statement ended; a signal
//! that finds the process idle is dropped by the server (it never cancels while reading a
//! command). So a timed-out request sends its cancel, waits until the server has closed the
//! cancel connection (the signal has been sent by then), and reads its own answer to the
//! end before the connection takes another request: the cancel's 57014 can only hit the
//! request that timed out, never a later one.

use std::io::{Read, Write};
use std::sync::Arc;
use std::time::{Duration, Instant};

use super::connect::{open_encrypted, Encryption};
use super::Client;
use crate::config::{Config, Target};
use crate::error::Error;
use crate::proto::CancelKey;

/// How long a cancel request may take (connecting and the server's closing).
const CANCEL_TIMEOUT: Duration = Duration::from_secs(10);

/// How long a timed-out request's answer may take once its cancel was sent, at least and at
/// most: the query timeout itself within these bounds. Past that the connection is closed.
const AFTER_CANCEL: (Duration, Duration) = (Duration::from_secs(1), Duration::from_secs(10));

/// Where and how the connection was made, for its cancel requests.
#[derive(Clone, Debug)]
pub(crate) struct CancelTarget {
    pub(crate) config: Arc<Config>,
    pub(crate) target: Target,
    pub(crate) encryption: Encryption,
}

/// Cancels the statement a connection is running, from any thread.
///
/// ```no_run
/// # fn main() -> Result<(), tarvel::Error> {
/// # let mut client = tarvel::Client::connect("")?;
/// let token = client.cancel_token().expect("the server sent a key");
/// let canceller = std::thread::spawn(move || {
///     std::thread::sleep(std::time::Duration::from_millis(100));
///     token.cancel()
/// });
/// let err = client.execute("SELECT pg_sleep(10)", &[]).unwrap_err();
/// assert_eq!(err.code(), Some(&tarvel::SqlState::QUERY_CANCELED));
/// canceller.join().unwrap()?;
/// # Ok(())
/// # }
/// ```
#[derive(Clone)]
pub struct CancelToken {
    target: CancelTarget,
    key: CancelKey,
}

impl std::fmt::Debug for CancelToken {
    fn fmt(&self, f: &mut std::fmt::Formatter<'_>) -> std::fmt::Result {
        f.debug_struct("CancelToken")
            .field("target", &self.target.target)
            .field("key", &self.key)
            .finish()
    }
}

impl CancelToken {
    /// Sends the cancel request and waits until the server has taken it (it closes the
    /// connection; it never answers). Whether a statement was running then, and is
    /// cancelled, only the connection's own answer tells.
    pub fn cancel(&self) -> Result<(), Error> {
        let mut stream = open_encrypted(
            &self.target.config,
            &self.target.target,
            self.target.encryption,
            Instant::now().checked_add(CANCEL_TIMEOUT),
        )?
        .0;
        stream.set_timeouts(Some(CANCEL_TIMEOUT))?;
        stream.write_all(&self.key.request())?;
        stream.flush()?;
        let mut rest = [0u8; 64];
        loop {
            match stream.read(&mut rest) {
                Ok(0) => return Ok(()),
                Ok(_) => {}
                // A reset is the server's closing too.
                Err(e) if e.kind() == std::io::ErrorKind::ConnectionReset => return Ok(()),
                Err(e) if e.kind() == std::io::ErrorKind::Interrupted => {}
                Err(e) => return Err(Error::Io(e)),
            }
        }
    }
}

impl Client {
    /// A token that cancels this connection's running statement from elsewhere, once the
    /// server sent its key.
    pub fn cancel_token(&self) -> Option<CancelToken> {
        Some(CancelToken {
            target: self.cancel_target.clone()?,
            key: self.conn.cancel_key()?.clone(),
        })
    }

    /// Limits how long a request waits for its answer (`None`, the default: no limit). A
    /// request past the limit is cancelled and fails with [`Error::Timeout`]; the
    /// connection stays usable (it is closed only when the server does not answer the
    /// cancel either). The limit counts from the request's sending to its last answer.
    pub fn set_query_timeout(&mut self, timeout: Option<Duration>) {
        self.query_timeout = timeout;
    }

    /// The request's deadline passed: cancels it, and from now on waits a while (see
    /// [`AFTER_CANCEL`]) for its answer. When the cancel cannot be sent, or the answer does
    /// not come either, the connection is closed: it is out of step with the server. While
    /// connecting, the deadline is `connect_timeout`'s: the connection is closed at once.
    pub(crate) fn on_deadline(&mut self) -> Result<(), Error> {
        let fail = |client: &mut Client, why: String| {
            client.conn.close(why.clone());
            Err(Error::Timeout(why))
        };
        if self.connecting {
            return fail(self, "the connection was not set up in time".into());
        }
        if self.timed_out {
            return fail(self, "the server did not answer a cancelled request".into());
        }
        self.timed_out = true;
        let Some(token) = self.cancel_token() else {
            return fail(
                self,
                "a request timed out, and the server gave no key to cancel it".into(),
            );
        };
        if let Err(e) = token.cancel() {
            return fail(
                self,
                format!("a request timed out, and its cancel request failed: {e}"),
            );
        }
        let wait = self
            .query_timeout
            .unwrap_or_default()
            .clamp(AFTER_CANCEL.0, AFTER_CANCEL.1);
        self.deadline = Some(Instant::now() + wait);
        Ok(())
    }
}
