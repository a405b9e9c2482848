//! `bool`, the integers (`"char"` is `i8`; `oid`, its `reg*` aliases, `xid` and `cid` are
//! `u32`) and the floats: big-endian numbers of a fixed width.

use bytes::BytesMut;

use super::fixed;
use crate::error::{BoxError, WasNull};
use crate::from_sql::{read_each, FromSql};
use crate::to_sql::{IsNull, ToSql};
use crate::types::Type;
use crate::wire::fixed_width_error;

/// Big-endian numbers, each tied to one database type.
macro_rules! numbers {
    ($($rust:ty => $db:ident $(| $also:path)?;)*) => {$(
        impl ToSql for $rust {
            #[inline]
            fn to_sql(&self, _: &Type, out: &mut BytesMut) -> Result<IsNull, BoxError> {
                out.extend_from_slice(&self.to_be_bytes());
                Ok(IsNull::No)
            }

            #[inline]
            fn accepts(ty: &Type) -> bool {
                ty.oid() == Type::$db.oid() $(|| $also(ty))?
            }

            // Known width: the length goes out first, with nothing to patch.
            #[inline]
            fn __element_to_sql(
                &self,
                _: &Type,
                _: &[i32],
                out: &mut BytesMut,
                _: &mut bool,
            ) -> Result<(), BoxError> {
                const LEN: [u8; 4] = (std::mem::size_of::<$rust>() as i32).to_be_bytes();
                let mut bytes = [0; 4 + std::mem::size_of::<$rust>()];
                bytes[..4].copy_from_slice(&LEN);
                bytes[4..].copy_from_slice(&self.to_be_bytes());
                out.extend_from_slice(&bytes);
                Ok(())
            }

            crate::to_sql_checked!();
        }

        impl<'a> FromSql<'a> for $rust {
            #[inline]
            fn from_sql(_: &Type, raw: &'a [u8]) -> Result<Self, BoxError> {
                Ok(<$rust>::from_be_bytes(fixed(raw)?))
            }

            #[inline]
            fn accepts(ty: &Type) -> bool {
                ty.oid() == Type::$db.oid() $(|| $also(ty))?
            }

            // Known width: when the bytes hold `len` elements of the one length `WIDTH`,
            // each needs one check, of its length. Anything else (a NULL, another length,
            // too few bytes) is an error, which the general loop finds and describes.
            #[inline]
            fn __read_level(
                elem: &Type,
                len: usize,
                below: &[i32],
                buf: &mut &'a [u8],
            ) -> Result<Vec<Self>, BoxError> {
                const WIDTH: usize = std::mem::size_of::<$rust>();
                const ELEMENT: usize = 4 + WIDTH;
                let Some((bytes, rest)) =
                    len.checked_mul(ELEMENT).and_then(|n| buf.split_at_checked(n))
                else {
                    return read_each(elem, len, below, buf);
                };
                let mut items = Vec::with_capacity(len);
                for element in bytes.chunks_exact(ELEMENT) {
                    if element[..4] != (WIDTH as i32).to_be_bytes() {
                        return read_each(elem, len, below, buf);
                    }
                    let mut value = [0; WIDTH];
                    value.copy_from_slice(&element[4..]);
                    items.push(<$rust>::from_be_bytes(value));
                }
                *buf = rest;
                Ok(items)
            }

            // Known width: the length and the bytes are checked in one step; anything
            // else (NULL, another length, too few bytes) is an error, which the general
            // path's error out of line describes.
            #[inline]
            fn __read_prefixed(_: &Type, buf: &mut &'a [u8]) -> Result<Self, BoxError> {
                const WIDTH: usize = std::mem::size_of::<$rust>();
                match buf.split_first_chunk::<{ 4 + std::mem::size_of::<$rust>() }>() {
                    Some((head, rest)) if head[..4] == (WIDTH as i32).to_be_bytes() => {
                        *buf = rest;
                        let mut bytes = [0; WIDTH];
                        bytes.copy_from_slice(&head[4..]);
                        Ok(<$rust>::from_be_bytes(bytes))
                    }
                    _ => Err(match fixed_width_error(WIDTH, buf) {
                        Some(err) => Box::new(err),
                        None => Box::new(WasNull),
                    }),
                }
            }
        }
    )*};
}

numbers! {
    i8 => CHAR;
    i16 => INT2;
    i32 => INT4;
    i64 => INT8;
    // `u32` is also the `reg*` aliases of `oid`, `xid` and `cid`.
    u32 => OID | super::misc::is_u32_type;
    f32 => FLOAT4;
    f64 => FLOAT8;
}

impl ToSql for bool {
    #[inline]
    fn to_sql(&self, _: &Type, out: &mut BytesMut) -> Result<IsNull, BoxError> {
        out.extend_from_slice(&[u8::from(*self)]);
        Ok(IsNull::No)
    }

    #[inline]
    fn accepts(ty: &Type) -> bool {
        ty.oid() == Type::BOOL.oid()
    }

    #[inline]
    fn __element_to_sql(
        &self,
        _: &Type,
        _: &[i32],
        out: &mut BytesMut,
        _: &mut bool,
    ) -> Result<(), BoxError> {
        out.extend_from_slice(&[0, 0, 0, 1, u8::from(*self)]);
        Ok(())
    }

    crate::to_sql_checked!();
}

impl<'a> FromSql<'a> for bool {
    #[inline]
    fn from_sql(_: &Type, raw: &'a [u8]) -> Result<Self, BoxError> {
        let [byte] = fixed(raw)?;
        Ok(byte != 0)
    }

    #[inline]
    fn accepts(ty: &Type) -> bool {
        ty.oid() == Type::BOOL.oid()
    }
}
