//! A PostgreSQL client for values of `tarvel_types`, derived ones included.
//!
//! Layout:
//! - [`proto`]: the protocol core, without I/O, clock or async runtime: message codecs, the
//!   startup and authentication exchange, the extended query, COPY, notifications.
//! - [`config`]: connection settings in libpq's forms (URL, `key=value`, `PG*` variables, the
//!   password file).
//! - [`blocking`]: the blocking client over TCP and Unix-domain sockets, a loop around the core.
//! - `tokio` (feature `tokio`): the async client on the same core, shared by tasks, their
//!   requests pipelined; `pool` (features `deadpool`, `r2d2`): managers for those pools.
//! - [`Row`], [`Statement`], [`Error`]: what every front end shares; the type cache (oid to
//!   [`Type`], filled from the server's catalog on first meeting) lives beside them.
//!
//! Every item of `tarvel_types` is re-exported here (with the `derive` feature, the derives
//! too). The code the derives write names the runtime `tarvel_types`; a crate that depends on
//! `tarvel` alone gives it that name once, at its root:
//!
//! ```ignore
//! extern crate tarvel as tarvel_types;
//! ```
//!
//! (or lists `tarvel-types` beside `tarvel`, which costs nothing more to build).
//!
//! # Connecting
//!
//! [`Client::connect`] takes what libpq takes: a `postgresql://` (or `postgres://`) URL or
//! `key=value` pairs, completed from the `PG*` environment variables and the password file
//! (see [`config::Config`]). Several hosts are tried in order; `target_session_attrs`
//! picks among them. Over TCP, `sslmode` decides TLS (rustls, the `tls` feature, on by
//! default): `prefer` (the default) uses it when the server offers it, `require` insists
//! (checking the chain when a root certificate file is there, as libpq), `verify-ca` and
//! `verify-full` check the chain and the host name; `sslnegotiation=direct` starts TLS at
//! once with the ALPN protocol `postgresql` (PostgreSQL 17 and later). Over a Unix-domain
//! socket there is no TLS. Authentication: trust, cleartext, md5, SCRAM-SHA-256 and, over
//! TLS, SCRAM-SHA-256-PLUS; `require_auth` and `channel_binding` refuse weaker methods
//! before any password leaves.
//!
//! # Values, types and statements
//!
//! Every parameter and every column travels in binary. Each parameter is written through
//! [`ToSql::to_sql_checked`] against the statement's parameter type before anything is
//! sent, and each column read through the checked conversion ([`Row::get`]): a mismatch is
//! an error naming both types and the column or parameter, and a derived type refused by a
//! database type of its name shows what that type is (an enum's labels, a composite's
//! attributes, a domain's base), so a schema drift reads from the message.
//!
//! The type cache: the built-in types are [`Type`]'s constants; any other oid a connection
//! meets is described once, with every type it refers to, by the query of
//! [`tarvel_types::catalog`], and kept for the connection's life. A type created after
//! connecting is found on first use. A type changed after it was cached (`ALTER TYPE ... ADD
//! VALUE`, a type dropped and created again) is still seen as it was: call
//! [`Client::clear_type_cache`], which also drops the cached statements.
//!
//! The statement cache: SQL text given to the query methods is prepared once and kept, up
//! to [`blocking::DEFAULT_STATEMENT_CACHE`] statements (least recently used dropped first,
//! and closed on the server); [`Client::set_statement_cache_size`] changes the bound. When a
//! cached statement's result type changes under it (the server's "cached plan must not
//! change result type", SQLSTATE 0A000), outside a transaction it is prepared again and run
//! once more; inside one it is dropped from the cache and the error returned, since the
//! transaction has failed. A cached statement that the session deallocated (`DEALLOCATE
//! ALL`, `DISCARD ALL`) is handled the same way. For transaction-mode poolers (PgBouncer),
//! [`Client::set_unnamed_statements_only`] uses only the unnamed statement, sending Parse,
//! Bind, Describe, Execute and Sync in one write.
//!
//! # Pipelining, COPY, notifications, cancellation
//!
//! [`Client::pipeline`] queues statements with their parameters and sends them in one
//! write; an error fails its statement and skips the rest up to the next Sync.
//! [`Client::copy_in`] and [`Client::copy_out`] stream binary COPY with the column types
//! from the server. [`Client::wait_notification`] waits for `LISTEN` notifications.
//! Notices go to [`Client::set_notice_handler`]'s handler; by default they are logged
//! through the `log` facade. [`Client::cancel_token`] cancels from another thread, and
//! [`Client::set_query_timeout`] builds timeouts on it, without a late cancellation ever
//! reaching a later statement.
//!
//! ```no_run
//! # fn main() -> Result<(), tarvel::Error> {
//! let mut client = tarvel::Client::connect("host=/var/run/postgresql user=postgres")?;
//! let row = client.query_one("SELECT $1::text || '!' AS shout", &[&"hello"])?;
//! let shout: String = row.get("shout")?;
//! assert_eq!(shout, "hello!");
//! # Ok(())
//! # }
//! ```

#![warn(missing_docs)]

pub mod blocking;
pub mod config;
mod error;
#[cfg(any(feature = "deadpool", feature = "r2d2"))]
pub mod pool;
pub mod proto;
mod row;
mod statement;
#[cfg(feature = "tls")]
pub mod tls;
#[cfg(feature = "tokio")]
pub mod tokio;
mod type_cache;

pub use tarvel_types::*;

pub use crate::blocking::Client;
pub use crate::error::{ColumnError, ColumnErrorKind, DbError, Error, ParamError, SqlState};
pub use crate::proto::TransactionStatus;
pub use crate::row::{Column, Row, RowIndex};
pub use crate::statement::{Statement, ToStatement};
