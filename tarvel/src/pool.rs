//! Managers for the pools users already pick: [`deadpool`] for the async
//! client (feature `deadpool`) and [`r2d2`] for the blocking one (feature
//! `r2d2`). No pool is written here.
//!
//! Both check a connection before it is handed out again by the transaction status of a
//! fresh ReadyForQuery (not a status remembered from before: on the async client a dropped
//! future may have left an exchange in flight), roll back what is left open, and reset the
//! session as [`Reset`] says. A connection returned inside a transaction is never handed to
//! the next user as it is: it is rolled back, or dropped when that fails.

#[cfg(feature = "deadpool")]
pub mod deadpool;
#[cfg(feature = "r2d2")]
pub mod r2d2;

/// What a manager does to a connection coming back to the pool, beyond rolling back an open
/// transaction.
#[derive(Clone, Copy, Debug, Default, PartialEq, Eq)]
pub enum Reset {
    /// Nothing more: the session keeps its settings, prepared statements and `LISTEN`s
    /// (the cheapest; one round trip for the health check).
    #[default]
    Rollback,
    /// `DISCARD ALL` as well: settings, temporary tables, `LISTEN`s, advisory locks and
    /// prepared statements are dropped (the client's statement cache with them), so the
    /// next user gets a session as fresh as a new connection's.
    Discard,
}
