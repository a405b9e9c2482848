//! Transaction options and the text of BEGIN, SAVEPOINT, COMMIT, RELEASE and ROLLBACK,
//! the same for both clients.

use crate::error::Error;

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

/// The options a `TransactionBuilder` collects; unset ones are left to the server.
#[derive(Clone, Copy, Debug, Default)]
pub(crate) struct TransactionOptions {
    pub(crate) isolation: Option<IsolationLevel>,
    pub(crate) read_only: Option<bool>,
    pub(crate) deferrable: Option<bool>,
}

impl TransactionOptions {
    /// The BEGIN that opens the outermost transaction with these options, or the error for
    /// options given to a nested one (`depth` is the number of guards already open).
    pub(crate) fn begin_sql(&self, depth: u32) -> Result<String, Error> {
        if depth > 0 {
            return Err(Error::Config(
                "transaction options apply to the outermost transaction only; a nested \
                 transaction is a savepoint"
                    .into(),
            ));
        }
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
        let mut sql = String::from("BEGIN");
        if !modes.is_empty() {
            sql.push(' ');
            sql.push_str(&modes.join(", "));
        }
        Ok(sql)
    }
}

/// The setters of a `TransactionBuilder` whose options sit in a field `options`.
macro_rules! transaction_builder_setters {
    () => {
        /// Sets the isolation level.
        pub fn isolation_level(mut self, level: IsolationLevel) -> Self {
            self.options.isolation = Some(level);
            self
        }

        /// Makes the transaction read-only (or explicitly read-write).
        pub fn read_only(mut self, read_only: bool) -> Self {
            self.options.read_only = Some(read_only);
            self
        }

        /// Makes the transaction deferrable (only meaningful when serializable and read-only).
        pub fn deferrable(mut self, deferrable: bool) -> Self {
            self.options.deferrable = Some(deferrable);
            self
        }
    };
}
pub(crate) use transaction_builder_setters;

/// The SAVEPOINT that opens the nested transaction of guard `depth` (2 and up).
pub(crate) fn savepoint_sql(depth: u32) -> String {
    format!("SAVEPOINT tarvel_sp{depth}")
}

/// What ends guard `depth` with success: COMMIT, or, nested, RELEASE of its savepoint.
pub(crate) fn commit_sql(depth: u32) -> String {
    if depth == 1 {
        "COMMIT".to_string()
    } else {
        format!("RELEASE SAVEPOINT tarvel_sp{depth}")
    }
}

/// What undoes guard `depth`: ROLLBACK, or, nested, a rollback to its savepoint and its
/// release (so that the outer transaction goes on at the same depth).
pub(crate) fn rollback_sql(depth: u32) -> String {
    if depth == 1 {
        "ROLLBACK".to_string()
    } else {
        format!("ROLLBACK TO SAVEPOINT tarvel_sp{depth}; RELEASE SAVEPOINT tarvel_sp{depth}")
    }
}

#[cfg(test)]
mod tests {
    use super::*;

    #[test]
    fn begin_text_follows_the_options() {
        let cases = [
            (TransactionOptions::default(), "BEGIN"),
            (
                TransactionOptions {
                    isolation: Some(IsolationLevel::Serializable),
                    read_only: Some(true),
                    deferrable: Some(true),
                },
                "BEGIN ISOLATION LEVEL SERIALIZABLE, READ ONLY, DEFERRABLE",
            ),
            (
                TransactionOptions {
                    isolation: Some(IsolationLevel::ReadUncommitted),
                    read_only: Some(false),
                    deferrable: Some(false),
                },
                "BEGIN ISOLATION LEVEL READ UNCOMMITTED, READ WRITE, NOT DEFERRABLE",
            ),
            (
                TransactionOptions {
                    deferrable: Some(false),
                    ..TransactionOptions::default()
                },
                "BEGIN NOT DEFERRABLE",
            ),
        ];
        for (options, want) in cases {
            assert_eq!(options.begin_sql(0).unwrap(), want, "{options:?}");
        }
        assert!(matches!(
            TransactionOptions::default().begin_sql(1),
            Err(Error::Config(_))
        ));
    }

    #[test]
    fn nested_guards_use_their_own_savepoint() {
        assert_eq!(savepoint_sql(2), "SAVEPOINT tarvel_sp2");
        assert_eq!(commit_sql(1), "COMMIT");
        assert_eq!(commit_sql(3), "RELEASE SAVEPOINT tarvel_sp3");
        assert_eq!(rollback_sql(1), "ROLLBACK");
        assert_eq!(
            rollback_sql(2),
            "ROLLBACK TO SAVEPOINT tarvel_sp2; RELEASE SAVEPOINT tarvel_sp2"
        );
    }
}
