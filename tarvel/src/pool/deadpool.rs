//! A [deadpool](https://docs.rs/deadpool) manager for the async client.
//!
//! ```no_run
//! # async fn run() -> Result<(), Box<dyn std::error::Error>> {
//! use tarvel::pool::deadpool::{Manager, Pool};
//!
//! let manager = Manager::new(tarvel::config::Config::parse("host=/var/run/postgresql user=postgres")?);
//! let pool = Pool::builder(manager).max_size(16).build()?;
//! let client = pool.get().await?;
//! let n: i32 = client.query_one("SELECT 1", &[]).await?.get(0)?;
//! # Ok(())
//! # }
//! ```

use ::deadpool::managed::{self, Metrics, RecycleError, RecycleResult};

use super::Reset;
use crate::config::Config;
use crate::error::Error;
use crate::proto::TransactionStatus;
use crate::tokio::Client;

/// A pool of async clients.
pub type Pool = managed::Pool<Manager>;

/// A client checked out of a [`Pool`]; it derefs to the [`Client`].
pub type Object = managed::Object<Manager>;

/// Makes async clients from settings and checks them on their way back.
#[derive(Debug)]
pub struct Manager {
    config: Config,
    reset: Reset,
}

impl Manager {
    /// A manager connecting with `config`, with [`Reset::Rollback`].
    pub fn new(config: Config) -> Manager {
        Manager {
            config,
            reset: Reset::default(),
        }
    }

    /// Sets what is reset when a connection comes back.
    pub fn reset(mut self, reset: Reset) -> Manager {
        self.reset = reset;
        self
    }
}

impl managed::Manager for Manager {
    type Type = Client;
    type Error = Error;

    async fn create(&self) -> Result<Client, Error> {
        Client::connect_config(&self.config).await
    }

    async fn recycle(&self, client: &mut Client, _: &Metrics) -> RecycleResult<Error> {
        if client.is_closed() {
            return Err(RecycleError::message("the connection is closed"));
        }
        // A status that is the session's now: read at once when nothing is in flight, else
        // after every exchange a dropped future left behind has ended.
        let status = match client.settled_status() {
            Some(status) => status,
            None => client.ping().await?,
        };
        if status == TransactionStatus::Idle && self.reset == Reset::Rollback {
            return Ok(());
        }
        if status != TransactionStatus::Idle {
            client.batch_execute("ROLLBACK").await?;
        }
        if self.reset == Reset::Discard {
            client.batch_execute("DISCARD ALL").await?;
            client.clear_type_cache();
        }
        match client.ping().await? {
            TransactionStatus::Idle => Ok(()),
            other => Err(RecycleError::message(format!(
                "the connection is still in a transaction ({other:?}) after ROLLBACK"
            ))),
        }
    }
}
