//! Transactions: a guard that commits or rolls back, savepoints for nested ones. The guard
//! exists from the moment BEGIN is queued, so a future dropped while BEGIN is in flight
//! still rolls back; a dropped guard queues its ROLLBACK at once, before any later request.

use std::ops::{Deref, DerefMut};

use super::conn::Queue;
use super::query::{finish_simple, simple};
use super::Client;
use crate::blocking::IsolationLevel;
use crate::error::Error;

fn isolation_sql(level: IsolationLevel) -> &'static str {
    match level {
        IsolationLevel::ReadUncommitted => "READ UNCOMMITTED",
        IsolationLevel::ReadCommitted => "READ COMMITTED",
        IsolationLevel::RepeatableRead => "REPEATABLE READ",
        IsolationLevel::Serializable => "SERIALIZABLE",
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
    pub async fn start(self) -> Result<Transaction<'a>, Error> {
        if self.client.depth > 0 {
            return Err(Error::Config(
                "transaction options apply to the outermost transaction only; a nested \
                 transaction is a savepoint"
                    .into(),
            ));
        }
        let mut modes = Vec::new();
        if let Some(level) = self.isolation {
            modes.push(format!("ISOLATION LEVEL {}", isolation_sql(level)));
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
        let mut sql = String::from("BEGIN");
        if !modes.is_empty() {
            sql.push(' ');
            sql.push_str(&modes.join(", "));
        }
        begin(self.client, &sql, 1).await
    }
}

/// Queues `sql` (BEGIN or SAVEPOINT) with the guard already armed, then waits for it.
async fn begin<'a>(
    client: &'a mut Client,
    sql: &str,
    depth: u32,
) -> Result<Transaction<'a>, Error> {
    let how = Queue {
        simple: true,
        ..Queue::default()
    };
    let shared = client.shared.clone();
    let mut response = shared
        .enqueue(how, |state| state.conn.simple_query(sql))
        .await?;
    // From here the BEGIN is queued: if this future is dropped, the guard rolls back.
    client.depth = depth;
    let mut tx = Transaction {
        client,
        depth,
        done: false,
    };
    let answered = match shared.send_upto(response.end).await {
        Ok(()) => finish_simple(&mut response).await,
        Err(e) => Err(e),
    };
    if let Err(e) = answered {
        // Nothing began (a refused option, a closed connection).
        tx.done = true;
        tx.client.depth = depth - 1;
        return Err(e);
    }
    Ok(tx)
}

/// An open transaction (or, nested, a savepoint). It derefs to the [`Client`], so every
/// query method runs inside it. Dropped without [`commit`](Transaction::commit), it rolls
/// back: the ROLLBACK is queued at once (before any later request of the connection) and
/// written in the background.
///
/// ```no_run
/// # async fn run(client: &mut tarvel::tokio::Client) -> Result<(), tarvel::Error> {
/// let mut tx = client.transaction().await?;
/// tx.execute("INSERT INTO t VALUES (1)", &[]).await?;
/// {
///     let inner = tx.transaction().await?; // SAVEPOINT
///     inner.execute("INSERT INTO t VALUES (2)", &[]).await?;
///     // dropped: ROLLBACK TO SAVEPOINT, the 1 stays
/// }
/// tx.commit().await?;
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
    pub async fn transaction(&mut self) -> Result<Transaction<'_>, Error> {
        if self.depth > 0 {
            let depth = self.depth + 1;
            return begin(self, &format!("SAVEPOINT tarvel_sp{depth}"), depth).await;
        }
        self.build_transaction().start().await
    }

    /// Begins a transaction with options (isolation level, read only, deferrable).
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
    pub async fn transaction(&mut self) -> Result<Transaction<'_>, Error> {
        self.client.transaction().await
    }

    /// Commits (or, nested, releases the savepoint). Once it is called the COMMIT is
    /// queued: dropping this future still ends the transaction.
    pub async fn commit(mut self) -> Result<(), Error> {
        self.done = true;
        self.client.depth = self.depth - 1;
        let sql = if self.depth == 1 {
            "COMMIT".to_string()
        } else {
            format!("RELEASE SAVEPOINT tarvel_sp{}", self.depth)
        };
        simple(&self.client.shared, &sql, false).await
    }

    /// Rolls back (or, nested, rolls back to the savepoint).
    pub async fn rollback(mut self) -> Result<(), Error> {
        self.done = true;
        self.client.depth = self.depth - 1;
        simple(&self.client.shared, &self.rollback_sql(), false).await
    }

    fn rollback_sql(&self) -> String {
        if self.depth == 1 {
            "ROLLBACK".to_string()
        } else {
            format!(
                "ROLLBACK TO SAVEPOINT tarvel_sp{0}; RELEASE SAVEPOINT tarvel_sp{0}",
                self.depth
            )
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
        if !self.done {
            self.client.depth = self.depth - 1;
            let sql = self.rollback_sql();
            self.client.shared.queue_in_background(sql);
        }
    }
}
