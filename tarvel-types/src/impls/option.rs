//! NULL, as `Option`.

use bytes::BytesMut;

use crate::error::BoxError;
use crate::from_sql::FromSql;
use crate::to_sql::{IsNull, ToSql};
use crate::types::Type;

/// `None` is NULL.
impl<T: ToSql> ToSql for Option<T> {
    #[inline]
    fn to_sql(&self, ty: &Type, out: &mut BytesMut) -> Result<IsNull, BoxError> {
        match self {
            Some(value) => value.to_sql(ty, out),
            None => Ok(IsNull::Yes),
        }
    }

    #[inline]
    fn accepts(ty: &Type) -> bool {
        T::accepts(ty)
    }

    crate::to_sql_checked!();
}

/// NULL is `None`.
impl<'a, T: FromSql<'a>> FromSql<'a> for Option<T> {
    #[inline]
    fn from_sql(ty: &Type, raw: &'a [u8]) -> Result<Self, BoxError> {
        T::from_sql(ty, raw).map(Some)
    }

    #[inline]
    fn from_sql_null(_: &Type) -> Result<Self, BoxError> {
        Ok(None)
    }

    #[inline]
    fn accepts(ty: &Type) -> bool {
        T::accepts(ty)
    }
}
