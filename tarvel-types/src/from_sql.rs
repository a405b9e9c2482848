//! Reading Rust values from the server's binary format.

use std::error::Error;

use crate::error::{WasNull, WrongType};
use crate::types::Type;

/// A Rust type that can be read from a value of some database types.
///
/// The lifetime `'a` is that of the bytes being read, so that a type such as `&'a str`
/// can borrow from them.
pub trait FromSql<'a>: Sized {
    /// Decodes a non-NULL value of type `ty` from its bytes.
    ///
    /// Call it only for a type that [`accepts`](FromSql::accepts) approved;
    /// [`from_sql_checked`] makes that check.
    fn from_sql(ty: &Type, raw: &'a [u8]) -> Result<Self, Box<dyn Error + Sync + Send>>;

    /// Produces the value for a NULL of type `ty`.
    ///
    /// By default this fails with [`WasNull`]; `Option` overrides it.
    fn from_sql_null(ty: &Type) -> Result<Self, Box<dyn Error + Sync + Send>> {
        let _ = ty;
        Err(Box::new(WasNull))
    }

    /// Decodes a value that may be NULL (`None`), through
    /// [`from_sql`](FromSql::from_sql) or [`from_sql_null`](FromSql::from_sql_null).
    fn from_sql_nullable(
        ty: &Type,
        raw: Option<&'a [u8]>,
    ) -> Result<Self, Box<dyn Error + Sync + Send>> {
        match raw {
            Some(raw) => Self::from_sql(ty, raw),
            None => Self::from_sql_null(ty),
        }
    }

    /// Tells whether values of type `ty` can be read into this Rust type.
    fn accepts(ty: &Type) -> bool;
}

/// A type that can be read without borrowing from the bytes, such as `String` or `i32`.
pub trait FromSqlOwned: for<'a> FromSql<'a> {}

impl<T> FromSqlOwned for T where T: for<'a> FromSql<'a> {}

/// Reads a value that may be NULL (`None`) after checking that `T` accepts `ty`;
/// a refused type gives a [`WrongType`] error.
///
/// ```
/// use tarvel_types::{from_sql_checked, Type};
///
/// let n: Option<i16> = from_sql_checked(&Type::INT2, Some(&[0, 7])).unwrap();
/// assert_eq!(n, Some(7));
/// assert!(from_sql_checked::<i16>(&Type::TEXT, Some(&[0, 7])).is_err());
/// ```
pub fn from_sql_checked<'a, T: FromSql<'a>>(
    ty: &Type,
    raw: Option<&'a [u8]>,
) -> Result<T, Box<dyn Error + Sync + Send>> {
    if !T::accepts(ty) {
        return Err(Box::new(WrongType::new::<T>(ty.clone())));
    }
    T::from_sql_nullable(ty, raw)
}
