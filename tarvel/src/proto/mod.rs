//! The protocol core: bytes in, events and bytes out; no sockets, no clock, no async runtime.

pub mod auth;
