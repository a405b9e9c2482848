//! The async client on tokio: [`Client`], the same protocol core as the blocking client,
//! shared by tasks, with their requests pipelined on the one connection.
//!
//! How it runs (one file per concern):
//! - `conn` keeps the protocol core ([`crate::proto::Connection`]) behind a short lock,
//!   with the queue of answer slots beside it. A request is encoded by the task that makes
//!   it, inside that lock, and its slot is queued in the same critical section, so the order
//!   of the slots is the order of the bytes. Whichever task then holds the write half writes
//!   everything queued so far (several tasks' requests in one write under load): no task is
//!   a funnel for the others' writes.
//! - one reader task per connection reads the socket, feeds the core and hands each event
//!   to the slot at the front of the queue; a slot whose receiver is gone (a dropped
//!   future) has its answer read and discarded, so the connection never falls out of step.
//! - `connect` (sockets, TLS through tokio-rustls, hosts in order), `query` (statements,
//!   rows, the caches), `transaction`, `cancel` (cancel requests and timeouts).
//!
//! ```no_run
//! # async fn run() -> Result<(), tarvel::Error> {
//! use std::sync::Arc;
//!
//! let client = Arc::new(tarvel::tokio::Client::connect("host=/var/run/postgresql user=postgres").await?);
//! let mut tasks = Vec::new();
//! for i in 0..16i32 {
//!     let client = client.clone();
//!     tasks.push(tokio::spawn(async move {
//!         let row = client.query_one("SELECT $1::int4 * 2", &[&i]).await?;
//!         row.get::<_, i32>(0)
//!     }));
//! }
//! for (i, task) in tasks.into_iter().enumerate() {
//!     assert_eq!(task.await.unwrap()?, 2 * i as i32);
//! }
//! # Ok(())
//! # }
//! ```

mod cancel;
mod conn;
mod connect;
mod copy;
mod pipeline;
mod query;
mod stream;
mod transaction;

use std::sync::Arc;

pub use self::cancel::CancelToken;
pub use self::conn::{Notices, Notifications};
pub use self::copy::{CopyIn, CopyOut};
pub use self::pipeline::{Pipeline, PipelineResult};
pub use self::query::RowStream;
pub use self::transaction::{Transaction, TransactionBuilder};
pub use crate::blocking::IsolationLevel;

use self::conn::Shared;
use crate::error::{DbError, Error};
use crate::proto::{CancelKey, TransactionStatus};

/// The default bound of the statement cache.
pub const DEFAULT_STATEMENT_CACHE: usize = crate::blocking::DEFAULT_STATEMENT_CACHE;

/// A connection to a PostgreSQL server for async code on tokio.
///
/// Every query method takes `&self`: share the client between tasks (behind an `Arc`, or
/// by reference) and their requests are pipelined on the one connection, each answer going
/// to its own caller. An error in one statement fails that statement only. A future
/// dropped at any point (a timeout, a `select!`) leaves the connection in step: what it had
/// sent is answered and the answer discarded in the background. Transactions take
/// `&mut self`, so that no other task's statement can slip into one.
///
/// ```no_run
/// # async fn run() -> Result<(), tarvel::Error> {
/// let client = tarvel::tokio::Client::connect("host=/var/run/postgresql user=postgres").await?;
/// client.batch_execute("CREATE TEMP TABLE t (id int4, name text)").await?;
/// let n = client.execute("INSERT INTO t VALUES ($1, $2)", &[&1i32, &"one"]).await?;
/// assert_eq!(n, 1);
/// for row in client.query("SELECT id, name FROM t", &[]).await? {
///     let (id, name): (i32, String) = (row.get(0)?, row.get("name")?);
///     println!("{id}: {name}");
/// }
/// # Ok(())
/// # }
/// ```
pub struct Client {
    shared: Arc<Shared>,
    /// How many transaction guards are open (the outermost is BEGIN, the others savepoints).
    depth: u32,
}

impl std::fmt::Debug for Client {
    fn fmt(&self, f: &mut std::fmt::Formatter<'_>) -> std::fmt::Result {
        f.debug_struct("Client")
            .field("closed", &self.is_closed())
            .field("status", &self.transaction_status())
            .finish_non_exhaustive()
    }
}

impl Client {
    /// The transaction status the server last reported (a request still in flight may
    /// change it; [`ping`](Client::ping) waits for every earlier request).
    pub fn transaction_status(&self) -> TransactionStatus {
        self.shared.lock().conn.transaction_status()
    }

    /// Whether the connection is closed; every call then fails.
    pub fn is_closed(&self) -> bool {
        self.shared.lock().conn.is_closed()
    }

    /// A run-time parameter as the server last reported it (`server_version`,
    /// `client_encoding`, `TimeZone`, ...).
    pub fn parameter(&self, name: &str) -> Option<String> {
        self.shared.lock().conn.parameter(name).map(str::to_string)
    }

    /// The key that cancels this connection's running statement from elsewhere.
    pub fn cancel_key(&self) -> Option<CancelKey> {
        self.shared.lock().conn.cancel_key().cloned()
    }

    /// The protocol version in use: `(3, 0)` or `(3, 2)`.
    pub fn protocol_version(&self) -> (u16, u16) {
        (3, self.shared.lock().conn.protocol_minor())
    }

    /// Sets what is done with the server's notices (warnings, `RAISE NOTICE`, ...). By
    /// default each is logged through the `log` facade, as the blocking client does. The
    /// handler runs on the connection's reader task: keep it short. A panic in it is
    /// logged and the notice dropped; the connection goes on.
    pub fn set_notice_handler(&self, handler: impl Fn(&DbError) + Send + Sync + 'static) {
        self.shared.lock().notice_handler = Arc::new(handler);
    }

    /// Bounds the cache of statements prepared from SQL text (0 turns it off). The default
    /// is [`DEFAULT_STATEMENT_CACHE`].
    pub fn set_statement_cache_size(&self, capacity: usize) {
        self.shared.lock().statements.set_capacity(capacity);
    }

    /// Uses only the unnamed statement, as transaction-mode poolers (PgBouncer) need: each
    /// query sends Parse, Bind, Describe, Execute and Sync in one write.
    pub fn set_unnamed_statements_only(&self, on: bool) {
        let mut state = self.shared.lock();
        state.unnamed_only = on;
        state.statements.clear();
    }

    /// Forgets every cached type description and every cached statement; see the blocking
    /// client's [`clear_type_cache`](crate::Client::clear_type_cache).
    pub fn clear_type_cache(&self) {
        let mut state = self.shared.lock();
        state.types.clear();
        state.statements.clear();
    }

    /// The notifications of `LISTEN`, as a stream. Each call gives a stream of its own that
    /// sees every notification arriving from then on. When the connection is lost the stream
    /// yields that error, then ends: it never ends silently. A stream nobody reads keeps
    /// only the latest 10,000 and counts what it dropped (see [`Notifications`]).
    ///
    /// ```no_run
    /// # async fn run(client: &tarvel::tokio::Client) -> Result<(), tarvel::Error> {
    /// let mut events = client.notifications();
    /// client.batch_execute("LISTEN jobs").await?;
    /// while let Some(n) = events.recv().await {
    ///     let n = n?; // the connection's loss arrives here as an error
    ///     println!("{}: {}", n.channel, n.payload);
    /// }
    /// # Ok(())
    /// # }
    /// ```
    pub fn notifications(&self) -> Notifications {
        self.shared.notifications()
    }

    /// Sets how many notifications each stream of [`notifications`](Client::notifications)
    /// keeps before it is read (default 10,000; at least one), for the streams made before
    /// too. A stream that is full drops its oldest and counts them in
    /// [`Notifications::dropped`].
    pub fn set_notification_capacity(&self, capacity: usize) {
        self.shared.set_notification_capacity(capacity);
    }

    /// The server's notices as a stream (each also goes to the notice handler). Each call
    /// gives a stream of its own that sees every notice arriving from then on; when the
    /// connection is lost the stream yields that error, then ends.
    pub fn notices(&self) -> Notices {
        self.shared.notices()
    }

    /// Waits for the answers to every request sent before it and gives the transaction
    /// status the server reports then (a Sync and its ReadyForQuery): what a pool's health
    /// check reads.
    pub async fn ping(&self) -> Result<TransactionStatus, Error> {
        self.shared.ping().await
    }

    /// The transaction status when no request is in flight, else `None` (for a pool's
    /// check: a status with nothing in flight is the session's now).
    #[cfg_attr(not(feature = "deadpool"), allow(dead_code))]
    pub(crate) fn settled_status(&self) -> Option<TransactionStatus> {
        self.shared.settled_status()
    }

    /// Closes the connection, telling the server (dropping the client does the same in the
    /// background).
    pub async fn close(self) -> Result<(), Error> {
        self.shared.terminate();
        self.shared.flush().await
    }
}

impl Drop for Client {
    fn drop(&mut self) {
        self.shared.terminate();
        self.shared.flush_in_background();
    }
}
