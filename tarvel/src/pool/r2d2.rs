//! An [r2d2](https://docs.rs/r2d2) manager for the blocking client.
//!
//! ```no_run
//! # fn main() -> Result<(), Box<dyn std::error::Error>> {
//! use tarvel::pool::r2d2::Manager;
//!
//! let manager = Manager::new(tarvel::config::Config::parse("host=/var/run/postgresql user=postgres")?);
//! let pool = r2d2::Pool::builder().max_size(8).build(manager)?;
//! let mut client = pool.get()?;
//! let n: i32 = client.query_one("SELECT 1", &[])?.get(0)?;
//! # Ok(())
//! # }
//! ```
//!
//! r2d2 has no hook when a connection comes back, only a quick check (`has_broken`): a
//! connection returned outside the idle state is dropped there (closing it rolls back on the
//! server). The check on checkout (r2d2's `test_on_check_out`, on by default) asks the
//! server for a fresh status, rolls back and resets.

use super::Reset;
use crate::blocking::Client;
use crate::config::Config;
use crate::error::Error;
use crate::proto::TransactionStatus;

/// Makes blocking clients from settings and checks them.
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

    /// Sets what is reset when a connection is checked out again.
    pub fn reset(mut self, reset: Reset) -> Manager {
        self.reset = reset;
        self
    }
}

impl ::r2d2::ManageConnection for Manager {
    type Connection = Client;
    type Error = Error;

    fn connect(&self) -> Result<Client, Error> {
        Client::connect_config(&self.config)
    }

    fn is_valid(&self, client: &mut Client) -> Result<(), Error> {
        // An empty query is answered by a ReadyForQuery with the status of now.
        client.batch_execute("")?;
        if client.transaction_status() != TransactionStatus::Idle {
            client.batch_execute("ROLLBACK")?;
        }
        if self.reset == Reset::Discard {
            client.batch_execute("DISCARD ALL")?;
            client.clear_type_cache();
        }
        match client.transaction_status() {
            TransactionStatus::Idle => Ok(()),
            other => Err(Error::Config(format!(
                "the connection is still in a transaction ({other:?}) after ROLLBACK"
            ))),
        }
    }

    fn has_broken(&self, client: &mut Client) -> bool {
        client.is_closed() || client.transaction_status() != TransactionStatus::Idle
    }
}
