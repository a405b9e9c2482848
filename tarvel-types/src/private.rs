//! Items that the code written by `#[derive(ToSql)]` and `#[derive(FromSql)]` calls.
//! Not meant to be used directly; they may change without notice.

use std::error::Error;

pub use bytes::BytesMut;

use crate::from_sql::{refusal, FromSql};
pub use crate::to_sql::Dims;
use crate::to_sql::{IsNull, ToSql};
use crate::types::Type;

/// The body of every `to_sql_checked` that `to_sql_checked!` supplies.
#[inline]
pub fn checked_to_sql<T: ToSql>(
    value: &T,
    ty: &Type,
    out: &mut BytesMut,
) -> Result<IsNull, Box<dyn Error + Sync + Send>> {
    if !ty.approved_by(<T as ToSql>::accepts) {
        return Err(refusal::<T>(ty));
    }
    value.to_sql(ty, out)
}

/// Reads a big-endian signed 32-bit integer from the front of `buf` and advances it.
/// On error `buf` is left as it was.
#[inline]
pub fn read_be_i32(buf: &mut &[u8]) -> Result<i32, Box<dyn Error + Sync + Send>> {
    crate::wire::read_be_i32(buf)
}

/// Reads one length-prefixed value from the front of `buf`, advances past it, and
/// decodes it as `T` for the type `ty`. The length -1 stands for NULL, which is decoded
/// through `T::from_sql_nullable(ty, None)`. On error `buf` is left as it was.
#[inline]
pub fn read_value<'a, T: FromSql<'a>>(
    ty: &Type,
    buf: &mut &'a [u8],
) -> Result<T, Box<dyn Error + Sync + Send>> {
    T::__read_prefixed(ty, buf)
}
