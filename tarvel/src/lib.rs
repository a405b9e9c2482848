//! A PostgreSQL client for values of `tarvel_types`, derived ones included.
//!
//! Layout:
//! - [`proto`]: the protocol core, without I/O, clock or async runtime: message codecs, the
//!   startup and authentication exchange, the extended query, COPY, notifications.
//! - [`config`]: connection settings in libpq's forms (URL, `key=value`, `PG*` variables, the
//!   password file).
//! - [`blocking`]: the blocking client over TCP and Unix-domain sockets, a loop around the core.
//!
//! Every item of `tarvel_types` is re-exported here.

pub mod blocking;
pub mod config;
pub mod proto;
#[cfg(feature = "tls")]
pub mod tls;

pub use tarvel_types::*;

pub use crate::blocking::Client;
