//! A PostgreSQL client for values of `tarvel_types`, derived ones included.
//!
//! Layout:
//! - [`proto`]: the protocol core, without I/O, clock or async runtime: message codecs, the
//!   startup and authentication exchange, the extended query, COPY, notifications.
//! - [`config`]: connection settings in libpq's forms (URL, `key=value`, `PG*` variables, the
//!   password file).
//! - [`blocking`]: the blocking client over TCP and Unix-domain sockets, a loop around the core.
//! - [`Row`], [`Statement`], [`Error`]: what every front end shares; the type cache (oid to
//!   [`Type`], filled from the server's catalog on first meeting) lives beside them.
//!
//! Every item of `tarvel_types` is re-exported here (with the `derive` feature, the derives
//! too).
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
