//! Prepared statements.

use std::sync::{Arc, Mutex};

use tarvel_types::Type;

use crate::error::Error;
use crate::row::Column;

/// A prepared statement: its parameter types and its result columns, as the server
/// described them.
///
/// Cloning is cheap. When the last clone is dropped, the server-side statement is closed
/// with the connection's next request. It runs on the connection that prepared it only
/// (another connection refuses it with [`Error::Request`](crate::Error::Request)).
#[derive(Clone)]
pub struct Statement(pub(crate) Arc<StatementInner>);

pub(crate) struct StatementInner {
    /// The server-side name; empty for the unnamed statement.
    pub(crate) name: String,
    pub(crate) sql: String,
    pub(crate) params: Vec<Type>,
    pub(crate) columns: Arc<[Column]>,
    /// Where the name goes to be closed when the statement is dropped.
    pub(crate) closer: Option<Arc<Mutex<Vec<String>>>>,
}

impl Drop for StatementInner {
    fn drop(&mut self) {
        if let Some(closer) = &self.closer {
            if let Ok(mut names) = closer.lock() {
                names.push(std::mem::take(&mut self.name));
            }
        }
    }
}

impl Statement {
    /// The types of the parameters `$1`, `$2`, ...
    pub fn params(&self) -> &[Type] {
        &self.0.params
    }

    /// The columns of the rows the statement returns (none for a statement without rows).
    pub fn columns(&self) -> &[Column] {
        &self.0.columns
    }

    /// The SQL text.
    pub fn sql(&self) -> &str {
        &self.0.sql
    }

    /// Refuses a named statement on a connection other than the one that prepared it
    /// (whose statements' names go to `to_close`): there its name may be another
    /// statement, of other types. The unnamed statement is parsed anew with each run.
    pub(crate) fn check_owner(&self, to_close: &Arc<Mutex<Vec<String>>>) -> Result<(), Error> {
        match &self.0.closer {
            Some(owner) if !Arc::ptr_eq(owner, to_close) => Err(Error::Request(format!(
                "the statement {:?} was prepared on another connection",
                self.sql()
            ))),
            _ => Ok(()),
        }
    }

    pub(crate) fn name(&self) -> &str {
        &self.0.name
    }

    pub(crate) fn columns_arc(&self) -> &Arc<[Column]> {
        &self.0.columns
    }
}

impl std::fmt::Debug for Statement {
    fn fmt(&self, f: &mut std::fmt::Formatter<'_>) -> std::fmt::Result {
        f.debug_struct("Statement")
            .field("sql", &self.0.sql)
            .field(
                "params",
                &self.0.params.iter().map(Type::name).collect::<Vec<_>>(),
            )
            .field("columns", &self.0.columns)
            .finish()
    }
}

/// What the query methods take as their statement: SQL text (prepared and cached by the
/// connection) or a [`Statement`].
pub trait ToStatement: sealed::Sealed {
    #[doc(hidden)]
    fn as_source(&self) -> Source<'_>;
}

#[doc(hidden)]
pub enum Source<'a> {
    Sql(&'a str),
    Statement(&'a Statement),
}

mod sealed {
    pub trait Sealed {}
    impl Sealed for str {}
    impl Sealed for String {}
    impl Sealed for super::Statement {}
    impl<T: ?Sized + Sealed> Sealed for &T {}
}

impl ToStatement for str {
    fn as_source(&self) -> Source<'_> {
        Source::Sql(self)
    }
}

impl ToStatement for String {
    fn as_source(&self) -> Source<'_> {
        Source::Sql(self)
    }
}

impl ToStatement for Statement {
    fn as_source(&self) -> Source<'_> {
        Source::Statement(self)
    }
}

impl<T: ?Sized + ToStatement> ToStatement for &T {
    fn as_source(&self) -> Source<'_> {
        (**self).as_source()
    }
}
