//! Transactions: a guard that commits or rolls back, savepoints for nested ones.

use std::ops::{Deref, DerefMut};

use super::Client;
use crate::error::{DbError, Error};
use crate::proto::TransactionStatus;

/// A transaction's isolation level.
#[derive(Clone, Copy, Debug, PartialEq, Eq)]
pub enum IsolationLevel {
    /// `READ UNCOMMITTED` (which PostgreSQL runs as `READ COMMITTED`).
    ReadUncommitted,
    /// `READ COMMITTED`, the server's default.
    ReadCommitted,
    /// `REPEATABLE READ`.
    RepeatableRead,
    /// `SERIALIZABLE`.
    Serializable,
}

impl IsolationLevel {
    fn sql(self) -> &'static str {
        match self {
            IsolationLevel::ReadUncommitted => "READ UNCOMMITTED",
            IsolationLevel::ReadCommitted => "READ COMMITTED",
            IsolationLevel::RepeatableRead => "REPEATABLE READ",
            IsolationLevel::Serializable => "SERIALIZABLE",
        }
    }
}

/// The options of a transaction, from [`Client::build_transaction`].
#[derive(Debug)]
pub struct TransactionBuilder<'a> {
    client: &'a mut Client,
    isolation: Option<IsolationLevel>,
    read_only: Option<bool>,
    deferrable: Option<bool>,
}

impl<'a> TransactionBuilder<'a> {
    /// Sets the isolation level.
    pub fn isolation_level(mut self, level: IsolationLevel) -> Self {
        self.isolation = Some(level);
        self
    }

    /// Makes the transaction read-only (or explicitly read-write).
    pub fn read_only(mut self, read_only: bool) -> Self {
        self.read_only = Some(read_only);
        self
    }

    /// Makes the transaction deferrable (only meaningful when serializable and read-only).
    pub fn deferrable(mut self, deferrable: bool) -> Self {
        self.deferrable = Some(deferrable);
        self
    }

    /// Begins the transaction.
    pub fn start(self) -> Result<Transaction<'a>, Error> {
        let mut sql = String::from("BEGIN");
        let mut modes = Vec::new();
        if let Some(level) = self.isolation {
            modes.push(format!("ISOLATION LEVEL {}", level.sql()));
        }
        match self.read_only {
            Some(true) => modes.push("READ ONLY".into()),
            Some(false) => modes.push("READ WRITE".into()),
            None => {}
        }
        match self.deferrable {
            Some(true) => modes.push("DEFERRABLE".into()),
            Some(false) => modes.push("NOT DEFERRABLE".into()),
            None => {}
        }
        if !modes.is_empty() {
            sql.push(' ');
            sql.push_str(&modes.join(", "));
        }
        if self.client.depth > 0 {
            return Err(Error::Config(
                "transaction options apply to the outermost transaction only; a nested \
                 transaction is a savepoint"
                    .into(),
            ));
        }
        self.client.batch_execute(&sql)?;
        self.client.depth = 1;
        Ok(Transaction {
            client: self.client,
            depth: 1,
            done: false,
        })
    }
}

/// An open transaction (or, nested, a savepoint). It derefs to the [`Client`], so every
/// query method runs inside it. Dropped without [`commit`](Transaction::commit), it rolls
/// back.
///
/// ```no_run
/// # fn main() -> Result<(), tarvel::Error> {
/// # let mut client = tarvel::Client::connect("")?;
/// let mut tx = client.transaction()?;
/// tx.execute("INSERT INTO t VALUES (1)", &[])?;
/// {
///     let mut inner = tx.transaction()?; // SAVEPOINT
///     inner.execute("INSERT INTO t VALUES (2)", &[])?;
///     // dropped: ROLLBACK TO SAVEPOINT, the 1 stays
/// }
/// tx.commit()?;
/// # Ok(())
/// # }
/// ```
#[derive(Debug)]
pub struct Transaction<'a> {
    client: &'a mut Client,
    depth: u32,
    done: bool,
}

impl Client {
    /// Begins a transaction with the server's default options; see [`Transaction`].
    pub fn transaction(&mut self) -> Result<Transaction<'_>, Error> {
        if self.depth > 0 {
            let depth = self.depth + 1;
            self.batch_execute(&format!("SAVEPOINT tarvel_sp{depth}"))?;
            self.depth = depth;
            return Ok(Transaction {
                client: self,
                depth,
                done: false,
            });
        }
        self.build_transaction().start()
    }

    /// Begins a transaction with options (isolation level, read only, deferrable).
    ///
    /// ```no_run
    /// # fn main() -> Result<(), tarvel::Error> {
    /// # let mut client = tarvel::Client::connect("")?;
    /// use tarvel::blocking::IsolationLevel;
    ///
    /// let tx = client
    ///     .build_transaction()
    ///     .isolation_level(IsolationLevel::Serializable)
    ///     .read_only(true)
    ///     .deferrable(true)
    ///     .start()?;
    /// tx.commit()?;
    /// # Ok(())
    /// # }
    /// ```
    pub fn build_transaction(&mut self) -> TransactionBuilder<'_> {
        TransactionBuilder {
            client: self,
            isolation: None,
            read_only: None,
            deferrable: None,
        }
    }
}

impl Transaction<'_> {
    /// Begins a nested transaction: a savepoint.
    pub fn transaction(&mut self) -> Result<Transaction<'_>, Error> {
        self.client.transaction()
    }

    /// Commits (or, nested, releases the savepoint).
    ///
    /// A transaction in which a statement failed cannot commit: the server would answer
    /// `COMMIT` with `ROLLBACK` and no error. It is rolled back (nested, to its savepoint,
    /// so that the outer transaction goes on), and the error (SQLSTATE `25P02`) says that
    /// nothing of it was committed.
    pub fn commit(mut self) -> Result<(), Error> {
        self.done = true;
        self.client.depth = self.depth - 1;
        if self.client.transaction_status() == TransactionStatus::Failed {
            self.finish_rollback()?;
            return Err(DbError::parse(
                b"SERROR\0VERROR\0C25P02\0Mthe transaction had failed, so it was rolled back \
                  instead of committed: nothing of it took effect\0HAn earlier statement of \
                  the transaction failed; its error was reported then.\0\0",
            )
            .map_or_else(Error::Protocol, |e| Error::Db(Box::new(e))));
        }
        if self.depth == 1 {
            self.client.batch_execute("COMMIT")
        } else {
            self.client
                .batch_execute(&format!("RELEASE SAVEPOINT tarvel_sp{}", self.depth))
        }
    }

    /// Rolls back (or, nested, rolls back to the savepoint).
    pub fn rollback(mut self) -> Result<(), Error> {
        self.finish_rollback()
    }

    fn finish_rollback(&mut self) -> Result<(), Error> {
        self.done = true;
        self.client.depth = self.depth - 1;
        if self.depth == 1 {
            self.client.batch_execute("ROLLBACK")
        } else {
            self.client.batch_execute(&format!(
                "ROLLBACK TO SAVEPOINT tarvel_sp{0}; RELEASE SAVEPOINT tarvel_sp{0}",
                self.depth
            ))
        }
    }
}

impl Deref for Transaction<'_> {
    type Target = Client;

    fn deref(&self) -> &Client {
        self.client
    }
}

impl DerefMut for Transaction<'_> {
    fn deref_mut(&mut self) -> &mut Client {
        self.client
    }
}

impl Drop for Transaction<'_> {
    fn drop(&mut self) {
        if !self.done && !self.client.is_closed() {
            // A failure here closed the connection or left it for the next call to report.
            let _ = self.finish_rollback();
        }
    }
}
