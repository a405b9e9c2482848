//! The blocking client: [`Client`], a loop around the protocol core over a TCP or
//! Unix-domain socket.
//!
//! One file per concern: `connect` (sockets, TLS, hosts in order, startup), `stream` (the
//! socket kinds), `io` (the loop that writes the core's bytes and reads its events, with the
//! query timeout), `query` (statements, rows, the type and statement caches),
//! `transaction`, `copy`, `pipeline`, `notify` (LISTEN/NOTIFY) and `cancel`.

mod cancel;
pub(crate) mod connect;
mod copy;
mod io;
mod notify;
mod pipeline;
pub(crate) mod query;
mod stream;
mod transaction;

use std::collections::HashMap;
use std::sync::{Arc, Mutex};

pub use self::cancel::CancelToken;
pub use self::copy::{CopyIn, CopyOut};
pub use self::notify::Notifications;
pub use self::pipeline::{Pipeline, PipelineResult};
pub use self::query::RowIter;
pub use self::transaction::{IsolationLevel, Transaction, TransactionBuilder};

use self::stream::Stream;
use crate::client_shared::notify::{NotificationQueue, DEFAULT_CAPACITY};
use crate::error::DbError;
use crate::proto::{CancelKey, Connection, Notification, TransactionStatus};
use crate::statement::Statement;
use crate::type_cache::TypeCache;

/// The default bound of the statement cache.
pub const DEFAULT_STATEMENT_CACHE: usize = 256;

/// A connection to a PostgreSQL server, used from one thread at a time.
///
/// ```no_run
/// use tarvel::Client;
///
/// # fn main() -> Result<(), tarvel::Error> {
/// let mut client = Client::connect("host=/var/run/postgresql user=postgres")?;
/// client.batch_execute("CREATE TEMP TABLE t (id int4, name text)")?;
/// let n = client.execute("INSERT INTO t VALUES ($1, $2)", &[&1i32, &"one"])?;
/// assert_eq!(n, 1);
/// for row in client.query("SELECT id, name FROM t", &[])? {
///     let (id, name): (i32, String) = (row.get(0)?, row.get("name")?);
///     println!("{id}: {name}");
/// }
/// # Ok(())
/// # }
/// ```
pub struct Client {
    conn: Connection,
    stream: Stream,
    types: TypeCache,
    statements: StatementCache,
    /// Names of dropped statements, closed with the next request.
    to_close: Arc<Mutex<Vec<String>>>,
    /// How many of them the request being built closes.
    closes_queued: usize,
    next_name: u64,
    unnamed_only: bool,
    notice_handler: Box<dyn FnMut(&DbError) + Send>,
    notifications: NotificationQueue,
    /// How many transaction guards are open (the outermost is BEGIN, the others savepoints).
    depth: u32,
    /// Where cancel requests go.
    cancel_target: Option<cancel::CancelTarget>,
    /// The limit of each request.
    query_timeout: Option<std::time::Duration>,
    /// When the request being answered times out.
    deadline: Option<std::time::Instant>,
    /// Whether the request being answered was cancelled for its timeout.
    timed_out: bool,
    /// Whether the connection is still being set up: the deadline is then the attempt's
    /// (`connect_timeout`), whose passing ends it rather than cancelling a request.
    connecting: bool,
}

impl std::fmt::Debug for Client {
    fn fmt(&self, f: &mut std::fmt::Formatter<'_>) -> std::fmt::Result {
        f.debug_struct("Client")
            .field("conn", &self.conn)
            .field("unnamed_only", &self.unnamed_only)
            .finish_non_exhaustive()
    }
}

/// The cache of statements prepared from SQL text, bounded, the least recently used
/// dropped first (and closed on the server).
#[derive(Default)]
struct StatementCache {
    map: HashMap<String, (Statement, u64)>,
    capacity: usize,
    tick: u64,
}

impl StatementCache {
    fn get(&mut self, sql: &str) -> Option<Statement> {
        self.tick += 1;
        let tick = self.tick;
        self.map.get_mut(sql).map(|(s, used)| {
            *used = tick;
            s.clone()
        })
    }

    fn insert(&mut self, sql: &str, statement: Statement) {
        if self.capacity == 0 {
            return;
        }
        if self.map.len() >= self.capacity && !self.map.contains_key(sql) {
            if let Some(oldest) = self
                .map
                .iter()
                .min_by_key(|(_, (_, used))| *used)
                .map(|(k, _)| k.clone())
            {
                self.map.remove(&oldest);
            }
        }
        self.tick += 1;
        self.map.insert(sql.to_string(), (statement, self.tick));
    }

    fn remove(&mut self, sql: &str) {
        self.map.remove(sql);
    }
}

fn log_notice(notice: &DbError) {
    match notice.severity() {
        "WARNING" => log::warn!("{notice}"),
        "DEBUG" | "LOG" => log::debug!("{notice}"),
        _ => log::info!("{notice}"),
    }
}

impl Client {
    fn from_parts(conn: Connection, stream: Stream) -> Client {
        Client {
            conn,
            stream,
            types: TypeCache::default(),
            statements: StatementCache {
                capacity: DEFAULT_STATEMENT_CACHE,
                ..StatementCache::default()
            },
            to_close: Arc::new(Mutex::new(Vec::new())),
            closes_queued: 0,
            next_name: 0,
            unnamed_only: false,
            notice_handler: Box::new(log_notice),
            notifications: NotificationQueue::new(DEFAULT_CAPACITY),
            depth: 0,
            cancel_target: None,
            query_timeout: None,
            deadline: None,
            timed_out: false,
            connecting: false,
        }
    }

    /// The transaction status the server last reported.
    pub fn transaction_status(&self) -> TransactionStatus {
        self.conn.transaction_status()
    }

    /// Whether the connection is closed; every call then fails with [`Error::Closed`](crate::Error::Closed).
    pub fn is_closed(&self) -> bool {
        self.conn.is_closed()
    }

    /// A run-time parameter as the server last reported it (`server_version`,
    /// `client_encoding`, `TimeZone`, ...).
    pub fn parameter(&self, name: &str) -> Option<&str> {
        self.conn.parameter(name)
    }

    /// The key that cancels this connection's running statement from elsewhere.
    pub fn cancel_key(&self) -> Option<&CancelKey> {
        self.conn.cancel_key()
    }

    /// The protocol version in use: `(3, 0)` or `(3, 2)`.
    pub fn protocol_version(&self) -> (u16, u16) {
        (3, self.conn.protocol_minor())
    }

    /// Sets what is done with the server's notices (warnings, `RAISE NOTICE`, ...). By
    /// default each is logged through the `log` facade: warnings at the warn level, debug
    /// and log messages at debug, the others at info.
    pub fn set_notice_handler(&mut self, handler: impl FnMut(&DbError) + Send + 'static) {
        self.notice_handler = Box::new(handler);
    }

    /// Bounds the cache of statements prepared from SQL text (0 turns it off). The default
    /// is [`DEFAULT_STATEMENT_CACHE`].
    pub fn set_statement_cache_size(&mut self, capacity: usize) {
        self.statements.capacity = capacity;
        while self.statements.map.len() > capacity {
            let Some(oldest) = self
                .statements
                .map
                .iter()
                .min_by_key(|(_, (_, used))| *used)
                .map(|(k, _)| k.clone())
            else {
                break;
            };
            self.statements.remove(&oldest);
        }
    }

    /// Uses only the unnamed statement, as transaction-mode poolers (PgBouncer) need: each
    /// query sends Parse, Bind, Describe, Execute and Sync in one write. Statement
    /// descriptions are still cached by SQL text (on the client only), so a query needs one
    /// round trip once its SQL was seen. [`prepare`](Client::prepare) then gives statements
    /// that are parsed again at each use.
    pub fn set_unnamed_statements_only(&mut self, on: bool) {
        self.unnamed_only = on;
        self.statements.map.clear();
    }

    /// Forgets every cached type description and every cached statement, so that the next
    /// query describes them again: call it after changing types (`ALTER TYPE`, dropping
    /// and creating one again) that this connection has already met.
    pub fn clear_type_cache(&mut self) {
        self.types.clear();
        self.statements.map.clear();
    }

    /// Takes the notifications (of `LISTEN`) that have arrived so far, without waiting. At
    /// most the last 10,000 wait (see
    /// [`set_notification_capacity`](Client::set_notification_capacity)); older ones were
    /// dropped and counted in [`dropped_notifications`](Client::dropped_notifications).
    pub fn notifications(&mut self) -> Vec<Notification> {
        self.notifications.take_all()
    }

    /// Closes the connection, telling the server.
    pub fn close(mut self) -> Result<(), crate::Error> {
        self.conn.terminate();
        self.write_out()
    }
}

impl Drop for Client {
    fn drop(&mut self) {
        if !self.conn.is_closed() {
            self.conn.terminate();
            let _ = self.write_out();
        }
    }
}
