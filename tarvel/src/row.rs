//! Rows of a result, and their columns.

use std::fmt;
use std::sync::Arc;

use tarvel_types::{from_sql_checked, FromSql, InvalidType, Type, WasNull, WrongType};

use crate::error::{ColumnError, ColumnErrorKind, Error};
use crate::proto::DataRow;

/// A column of a result: its name and type.
#[derive(Clone, Debug, PartialEq, Eq)]
pub struct Column {
    pub(crate) name: String,
    pub(crate) type_: Type,
}

impl Column {
    /// The column's name.
    pub fn name(&self) -> &str {
        &self.name
    }

    /// The column's type.
    pub fn type_(&self) -> &Type {
        &self.type_
    }
}

/// What [`Row::get`] takes to find a column: its index (from 0) or its name.
pub trait RowIndex: sealed::Sealed {
    /// The index of the column in `columns`, if there is one.
    #[doc(hidden)]
    fn index(&self, columns: &[Column]) -> Option<usize>;
    /// How an error names the column asked for.
    #[doc(hidden)]
    fn describe(&self) -> String;
}

mod sealed {
    pub trait Sealed {}
    impl Sealed for usize {}
    impl Sealed for str {}
    impl Sealed for String {}
    impl<T: ?Sized + Sealed> Sealed for &T {}
}

impl RowIndex for usize {
    fn index(&self, columns: &[Column]) -> Option<usize> {
        (*self < columns.len()).then_some(*self)
    }
    fn describe(&self) -> String {
        format!("at index {self}")
    }
}

impl RowIndex for str {
    fn index(&self, columns: &[Column]) -> Option<usize> {
        columns.iter().position(|c| c.name == self)
    }
    fn describe(&self) -> String {
        format!("named `{self}`")
    }
}

impl RowIndex for String {
    fn index(&self, columns: &[Column]) -> Option<usize> {
        self.as_str().index(columns)
    }
    fn describe(&self) -> String {
        self.as_str().describe()
    }
}

impl<T: ?Sized + RowIndex> RowIndex for &T {
    fn index(&self, columns: &[Column]) -> Option<usize> {
        (**self).index(columns)
    }
    fn describe(&self) -> String {
        (**self).describe()
    }
}

/// One row of a result. Its values arrived in binary; [`get`](Row::get) converts one.
///
/// ```no_run
/// # fn main() -> Result<(), tarvel::Error> {
/// let mut client = tarvel::Client::connect("host=/tmp user=postgres")?;
/// let row = client.query_one("SELECT 1::int4 AS n, NULL::text AS t", &[])?;
/// let n: i32 = row.get(0)?;
/// let t: Option<String> = row.get("t")?;
/// assert_eq!((n, t), (1, None));
/// // NULL into a type that cannot hold it, a wrong type or a missing column: errors that
/// // name the column and the types.
/// assert!(row.get::<_, String>("t").is_err());
/// assert!(row.get::<_, String>("n").is_err());
/// assert!(row.get::<_, i32>("missing").is_err());
/// # Ok(())
/// # }
/// ```
#[derive(Clone)]
pub struct Row {
    columns: Arc<[Column]>,
    data: DataRow,
}

impl Row {
    pub(crate) fn new(columns: Arc<[Column]>, data: DataRow) -> Result<Row, Error> {
        if data.len() != columns.len() {
            return Err(Error::protocol(format!(
                "a row of {} values for {} columns",
                data.len(),
                columns.len()
            )));
        }
        Ok(Row { columns, data })
    }

    /// The columns.
    pub fn columns(&self) -> &[Column] {
        &self.columns
    }

    /// The number of values.
    pub fn len(&self) -> usize {
        self.columns.len()
    }

    /// Whether the row has no values.
    pub fn is_empty(&self) -> bool {
        self.columns.is_empty()
    }

    /// The raw bytes of a value (binary format), `None` for NULL.
    pub fn raw<I: RowIndex>(&self, index: I) -> Result<Option<&[u8]>, Error> {
        let i = self.find::<I, ()>(&index)?;
        Ok(self.data.field(i))
    }

    /// Reads the value of a column, found by index or name, into `T`.
    ///
    /// Errors name the column and both types: a Rust type that does not accept the column's
    /// type, NULL into a type that cannot hold it (read it as an `Option`), a missing
    /// column, or bytes that do not decode.
    pub fn get<'a, I, T>(&'a self, index: I) -> Result<T, Error>
    where
        I: RowIndex,
        T: FromSql<'a>,
    {
        let i = self.find::<I, T>(&index)?;
        let column = &self.columns[i];
        from_sql_checked::<T>(&column.type_, self.data.field(i)).map_err(|source| {
            let kind = if source.is::<WrongType>() || source.is::<InvalidType>() {
                ColumnErrorKind::WrongType
            } else if source.is::<WasNull>() {
                ColumnErrorKind::WasNull
            } else {
                ColumnErrorKind::Conversion
            };
            Error::Column(Box::new(ColumnError {
                column: column.name.clone(),
                index: Some(i),
                rust_type: std::any::type_name::<T>(),
                db_type: Some(column.type_.clone()),
                kind,
                source: Some(source),
            }))
        })
    }

    fn find<I: RowIndex, T>(&self, index: &I) -> Result<usize, Error> {
        index.index(&self.columns).ok_or_else(|| {
            Error::Column(Box::new(ColumnError {
                column: index.describe(),
                index: None,
                rust_type: std::any::type_name::<T>(),
                db_type: None,
                kind: ColumnErrorKind::NotFound,
                source: None,
            }))
        })
    }
}

impl fmt::Debug for Row {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        let mut list = f.debug_map();
        for (i, c) in self.columns.iter().enumerate() {
            list.entry(&c.name, &self.data.field(i).map(|b| b.len()));
        }
        list.finish()
    }
}
