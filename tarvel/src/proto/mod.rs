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
//!
//! A front end owns the socket and the clock. It writes what [`Connection::send_buf`] holds,
//! appends what it reads to [`Connection::recv_buf`], and calls [`Connection::poll`] for the
//! next [`Event`] until it says it needs more bytes. Requests are queued with the encoding
//! methods ([`parse`](Connection::parse), [`bind`](Connection::bind),
//! [`execute`](Connection::execute), [`sync`](Connection::sync), ...), each of which notes the
//! answer it expects, so any number of requests may be in flight at once (a pipeline): the
//! answers come back as events in the order of the requests, each request's answers ended by
//! the `ReadyForQuery` of its Sync. A message the queue does not expect closes the connection
//! with a protocol error, so a lying server cannot desynchronise it.
//!
//! ```
//! use tarvel::proto::{Connection, Event, StartupOptions};
//!
//! let mut conn = Connection::new(StartupOptions::new("alice", vec![("user".into(), "alice".into())]));
//! conn.start().unwrap();
//! assert!(!conn.send_buf().is_empty()); // the startup message, for the front end to write
//! let sent = conn.send_buf().len();
//! conn.consume_sent(sent);
//!
//! // What a trusting server answers: AuthenticationOk, then ReadyForQuery (idle).
//! conn.recv_buf().extend_from_slice(b"R\0\0\0\x08\0\0\0\0Z\0\0\0\x05I");
//! assert!(matches!(conn.poll().unwrap(), Some(Event::Connected)));
//! assert!(conn.poll().unwrap().is_none()); // needs more bytes
//! ```

pub mod auth;
pub mod backend;
mod conn;
pub mod frontend;

pub use self::backend::{
    CopyResponse, DataRow, FieldDescription, Message, Notification, TransactionStatus,
};
pub use self::conn::{CancelKey, Connection, Event, Mark, StartupOptions};
