//! The protocol core: bytes in, events and bytes out; no sockets, no clock, no async runtime.
//!
//! - [`frontend`] encodes the client's messages, [`backend`] decodes the server's (totally:
//!   a message, "need more bytes" or an error, lengths checked against limits first);
//! - [`Connection`] is the state machine of one connection: startup and authentication, then
//!   a queue of the answers its requests expect, so that requests can be pipelined;
//! - [`auth`] answers the server's authentication requests.
//!
//! The blocking client ([`crate::blocking`]) is a loop around [`Connection`]; any other front
//! end (an async one) drives it the same way.

pub mod auth;
pub mod backend;
mod conn;
pub mod frontend;

pub use self::backend::{
    CopyResponse, DataRow, FieldDescription, Message, Notification, TransactionStatus,
};
pub use self::conn::{CancelKey, Connection, Event, Mark, StartupOptions};
