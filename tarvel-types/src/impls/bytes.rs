//! `bytea`, as `&[u8]`, `Vec<u8>`, `[u8; N]` (for writing), `Box<[u8]>` and `Cow<[u8]>`.
//!
//! A slice or `Vec` of any other element type is an array (see `arrays`); `u8` implements
//! the traits, accepting no database type of its own, so that its hidden items can tell
//! the slice and `Vec` implementations that these are byte strings instead.

use std::borrow::Cow;

use bytes::BytesMut;

use super::fixed;
use crate::error::BoxError;
use crate::from_sql::FromSql;
use crate::to_sql::{IsNull, ToSql};
use crate::types::Type;

/// `u8` is no database type of its own (`"char"` is `i8`) and accepts none. It implements the
/// traits so that `Vec<u8>` and `&[u8]` are byte strings (`bytea`) rather than arrays.
impl ToSql for u8 {
    #[inline]
    fn to_sql(&self, _: &Type, out: &mut BytesMut) -> Result<IsNull, BoxError> {
        out.extend_from_slice(&[*self]);
        Ok(IsNull::No)
    }

    #[inline]
    fn accepts(_: &Type) -> bool {
        false
    }

    #[inline]
    fn __slice_as_bytes(items: &[u8]) -> Option<&[u8]> {
        Some(items)
    }

    crate::to_sql_checked!();
}

/// See the `ToSql` implementation.
impl<'a> FromSql<'a> for u8 {
    #[inline]
    fn from_sql(_: &Type, raw: &'a [u8]) -> Result<Self, BoxError> {
        let [byte] = fixed(raw)?;
        Ok(byte)
    }

    #[inline]
    fn accepts(_: &Type) -> bool {
        false
    }

    #[inline]
    fn __vec_from_bytes(raw: &'a [u8]) -> Option<Vec<u8>> {
        Some(raw.to_vec())
    }
}

impl<'a> FromSql<'a> for &'a [u8] {
    #[inline]
    fn from_sql(_: &Type, raw: &'a [u8]) -> Result<Self, BoxError> {
        Ok(raw)
    }

    #[inline]
    fn accepts(ty: &Type) -> bool {
        ty.oid() == Type::BYTEA.oid()
    }
}

/// Other owners of bytes convert as the `[u8]` they hold; a `Cow` reads borrowed.
macro_rules! byte_forms {
    ($($ty:ty, $read_ty:ty => |$raw:ident| $read:expr;)*) => {$(
        impl ToSql for $ty {
            #[inline]
            fn to_sql(&self, _: &Type, out: &mut BytesMut) -> Result<IsNull, BoxError> {
                out.extend_from_slice(self);
                Ok(IsNull::No)
            }

            #[inline]
            fn accepts(ty: &Type) -> bool {
                ty.oid() == Type::BYTEA.oid()
            }

            crate::to_sql_checked!();
        }

        impl<'a> FromSql<'a> for $read_ty {
            #[inline]
            fn from_sql(_: &Type, $raw: &'a [u8]) -> Result<Self, BoxError> {
                Ok($read)
            }

            #[inline]
            fn accepts(ty: &Type) -> bool {
                ty.oid() == Type::BYTEA.oid()
            }
        }
    )*};
}

byte_forms! {
    Box<[u8]>, Box<[u8]> => |raw| Box::from(raw);
    Cow<'_, [u8]>, Cow<'a, [u8]> => |raw| Cow::Borrowed(raw);
}
