//! Transactions: a guard that commits or rolls back, savepoints for nested ones.

use std::ops::{Deref, DerefMut};

use super::Client;
pub use crate::client_shared::transaction::IsolationLevel;
use crate::client_shared::transaction::{
    commit_sql, rollback_sql, savepoint_sql, transaction_builder_setters, TransactionOptions,
};
use crate::error::Error;
use crate::proto::TransactionStatus;

/// The options of a transaction, from [`Client::build_transaction`].
#[derive(Debug)]
pub struct TransactionBuilder<'a> {
    client: &'a mut Client,
    options: TransactionOptions,
}

impl<'a> TransactionBuilder<'a> {
    transaction_builder_setters!();

    /// Begins the transaction.
    pub fn start(self) -> Result<Transaction<'a>, Error> {
        let sql = self.options.begin_sql(self.client.depth)?;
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
            self.batch_execute(&savepoint_sql(depth))?;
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
            options: TransactionOptions::default(),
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
            return Err(Error::failed_commit());
        }
        self.client.batch_execute(&commit_sql(self.depth))
    }

    /// Rolls back (or, nested, rolls back to the savepoint).
    pub fn rollback(mut self) -> Result<(), Error> {
        self.finish_rollback()
    }

    fn finish_rollback(&mut self) -> Result<(), Error> {
        self.done = true;
        self.client.depth = self.depth - 1;
        self.client.batch_execute(&rollback_sql(self.depth))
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
