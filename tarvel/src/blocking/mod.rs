//! The blocking client.

/// A connection to a PostgreSQL server.
pub struct Client {}
