//! Transactions: a guard that commits or rolls back, savepoints for nested ones. The guard
//! exists from the moment BEGIN is queued, so a future dropped while BEGIN is in flight
//! still rolls back; a dropped guard queues its ROLLBACK at once, before any later request.

use std::ops::{Deref, DerefMut};
use std::sync::Arc;

use super::conn::{Queue, Shared};
use super::query::{finish_simple, simple};
use super::Client;
use crate::client_shared::transaction::{
    commit_sql, rollback_sql, savepoint_sql, transaction_builder_setters, IsolationLevel,
    TransactionOptions,
};
use crate::error::{Error, SqlState};
use crate::proto::{Event, TransactionStatus};

/// The options of a transaction, from [`Client::build_transaction`].
#[derive(Debug)]
pub struct TransactionBuilder<'a> {
    client: &'a mut Client,
    options: TransactionOptions,
}

impl<'a> TransactionBuilder<'a> {
    transaction_builder_setters!();

    /// Begins the transaction.
    pub async fn start(self) -> Result<Transaction<'a>, Error> {
        let sql = self.options.begin_sql(self.client.depth)?;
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

/// Sends COMMIT and gives its command tag: `COMMIT`, or `ROLLBACK` when the transaction
/// had failed.
async fn commit_tag(shared: &Arc<Shared>) -> Result<Option<String>, Error> {
    let how = Queue {
        simple: true,
        ..Queue::default()
    };
    let mut response = shared
        .request(how, |state| state.conn.simple_query("COMMIT"))
        .await?;
    let mut tag = None;
    let mut error = None;
    loop {
        match response.next().await? {
            Event::ReadyForQuery(_) => break,
            Event::CommandComplete(t) => tag = Some(t),
            Event::Error(e) => error = error.or(Some(e)),
            _ => {}
        }
    }
    match error {
        Some(e) => Err(Error::Db(e)),
        None => Ok(tag),
    }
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
            return begin(self, &savepoint_sql(depth), depth).await;
        }
        self.build_transaction().start().await
    }

    /// Begins a transaction with options (isolation level, read only, deferrable).
    pub fn build_transaction(&mut self) -> TransactionBuilder<'_> {
        TransactionBuilder {
            client: self,
            options: TransactionOptions::default(),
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
    ///
    /// A transaction in which a statement failed cannot commit: the server would answer
    /// `COMMIT` with `ROLLBACK` and no error. It is rolled back (nested, to its savepoint,
    /// so that the outer transaction goes on), and the error (SQLSTATE `25P02`) says that
    /// nothing of it was committed.
    pub async fn commit(mut self) -> Result<(), Error> {
        self.done = true;
        self.client.depth = self.depth - 1;
        let shared = &self.client.shared;
        if shared.lock().conn.transaction_status() == TransactionStatus::Failed {
            simple(shared, &self.rollback_sql(), false).await?;
            return Err(Error::failed_commit());
        }
        if self.depth == 1 {
            // The status read above may predate the answer of a statement whose future was
            // dropped: the COMMIT's own tag tells what the server did.
            return match commit_tag(shared).await? {
                Some(tag) if tag == "ROLLBACK" => Err(Error::failed_commit()),
                _ => Ok(()),
            };
        }
        let release = commit_sql(self.depth);
        match simple(shared, &release, false).await {
            // Failed after all (as above): the savepoint is still there to roll back to.
            Err(Error::Db(e)) if *e.code() == SqlState::IN_FAILED_SQL_TRANSACTION => {
                simple(shared, &self.rollback_sql(), false).await?;
                Err(Error::failed_commit())
            }
            other => other,
        }
    }

    /// Rolls back (or, nested, rolls back to the savepoint).
    pub async fn rollback(mut self) -> Result<(), Error> {
        self.done = true;
        self.client.depth = self.depth - 1;
        simple(&self.client.shared, &self.rollback_sql(), false).await
    }

    fn rollback_sql(&self) -> String {
        rollback_sql(self.depth)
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
