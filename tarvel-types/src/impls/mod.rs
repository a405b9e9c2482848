//! Conversions of the standard library's types.

use bytes::BytesMut;

use crate::array::{self, Dims};
use crate::error::{BoxError, WasNull, WireError};
use crate::from_sql::FromSql;
use crate::private::{fixed_width_error, read_value};
use crate::to_sql::{IsNull, ToSql};
use crate::types::Type;

#[cfg(feature = "serde_json")]
pub(crate) mod json;
pub(crate) mod numeric;
pub(crate) mod time;
#[cfg(feature = "uuid")]
mod uuid;

/// The text types: anything that holds UTF-8 text travels as its bytes.
#[inline]
fn is_text(ty: &Type) -> bool {
    [
        Type::TEXT,
        Type::VARCHAR,
        Type::BPCHAR,
        Type::NAME,
        Type::UNKNOWN,
    ]
    .iter()
    .any(|text| text.oid() == ty.oid())
}

/// The bytes of a fixed-width value; any other length is an error.
#[inline]
fn fixed<const N: usize>(raw: &[u8]) -> Result<[u8; N], BoxError> {
    match raw.try_into() {
        Ok(bytes) => Ok(bytes),
        Err(_) => Err(Box::new(invalid_size(N, raw.len()))),
    }
}

#[cold]
#[inline(never)]
fn invalid_size(expected: usize, actual: usize) -> WireError {
    WireError::InvalidSize { expected, actual }
}

/// Big-endian numbers, each tied to one database type.
macro_rules! numbers {
    ($($rust:ty => $db:ident;)*) => {$(
        impl ToSql for $rust {
            #[inline]
            fn to_sql(&self, _: &Type, out: &mut BytesMut) -> Result<IsNull, BoxError> {
                out.extend_from_slice(&self.to_be_bytes());
                Ok(IsNull::No)
            }

            #[inline]
            fn accepts(ty: &Type) -> bool {
                ty.oid() == Type::$db.oid()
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
                ty.oid() == Type::$db.oid()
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
                    return array::read_each(elem, len, below, buf);
                };
                let mut items = Vec::with_capacity(len);
                for element in bytes.chunks_exact(ELEMENT) {
                    if element[..4] != (WIDTH as i32).to_be_bytes() {
                        return array::read_each(elem, len, below, buf);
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
    u32 => OID;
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

impl ToSql for &str {
    #[inline]
    fn to_sql(&self, _: &Type, out: &mut BytesMut) -> Result<IsNull, BoxError> {
        out.extend_from_slice(self.as_bytes());
        Ok(IsNull::No)
    }

    #[inline]
    fn accepts(ty: &Type) -> bool {
        is_text(ty)
    }

    crate::to_sql_checked!();
}

impl ToSql for String {
    #[inline]
    fn to_sql(&self, ty: &Type, out: &mut BytesMut) -> Result<IsNull, BoxError> {
        self.as_str().to_sql(ty, out)
    }

    #[inline]
    fn accepts(ty: &Type) -> bool {
        is_text(ty)
    }

    crate::to_sql_checked!();
}

impl<'a> FromSql<'a> for &'a str {
    #[inline]
    fn from_sql(_: &Type, raw: &'a [u8]) -> Result<Self, BoxError> {
        Ok(std::str::from_utf8(raw)?)
    }

    #[inline]
    fn accepts(ty: &Type) -> bool {
        is_text(ty)
    }
}

impl<'a> FromSql<'a> for String {
    #[inline]
    fn from_sql(ty: &Type, raw: &'a [u8]) -> Result<Self, BoxError> {
        <&str>::from_sql(ty, raw).map(String::from)
    }

    #[inline]
    fn accepts(ty: &Type) -> bool {
        is_text(ty)
    }
}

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

/// A slice is an array of its elements, a slice of `u8` a byte string (`bytea`). A slice
/// of slices is not a multi-dimensional array; a `Vec` of `Vec`s is.
impl<T: ToSql> ToSql for &[T] {
    #[inline]
    fn to_sql(&self, ty: &Type, out: &mut BytesMut) -> Result<IsNull, BoxError> {
        match T::__slice_as_bytes(self) {
            Some(bytes) => {
                out.extend_from_slice(bytes);
                Ok(IsNull::No)
            }
            None => array::write(self, ty, out),
        }
    }

    #[inline]
    fn accepts(ty: &Type) -> bool {
        if T::__slice_as_bytes(&[]).is_some() {
            ty.oid() == Type::BYTEA.oid()
        } else {
            array::accepts::<T>(ty)
        }
    }

    crate::to_sql_checked!();
}

/// A `Vec` is an array of its elements, and a `Vec` of `Vec`s a multi-dimensional array
/// of the innermost elements; a `Vec<u8>` is a byte string (`bytea`).
impl<T: ToSql> ToSql for Vec<T> {
    #[inline]
    fn to_sql(&self, ty: &Type, out: &mut BytesMut) -> Result<IsNull, BoxError> {
        self.as_slice().to_sql(ty, out)
    }

    #[inline]
    fn accepts(ty: &Type) -> bool {
        <&[T] as ToSql>::accepts(ty)
    }

    #[inline]
    fn __element_accepts(elem: &Type) -> bool {
        if T::__slice_as_bytes(&[]).is_some() {
            Self::accepts(elem)
        } else {
            T::__element_accepts(elem)
        }
    }

    #[inline]
    fn __element_dims(&self, dims: &mut Dims) -> Result<(), BoxError> {
        if T::__slice_as_bytes(&[]).is_some() {
            return Ok(());
        }
        dims.push(self.len())?;
        match self.first() {
            Some(first) => first.__element_dims(dims),
            None => Ok(()),
        }
    }

    #[inline]
    fn __element_to_sql(
        &self,
        elem: &Type,
        dims: &[i32],
        out: &mut BytesMut,
        has_null: &mut bool,
    ) -> Result<(), BoxError> {
        if T::__slice_as_bytes(&[]).is_some() {
            array::write_element(self, elem, out, has_null)
        } else {
            array::write_level(self, elem, dims, out, has_null)
        }
    }

    crate::to_sql_checked!();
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

/// See the `ToSql` implementation.
impl<'a, T: FromSql<'a>> FromSql<'a> for Vec<T> {
    #[inline]
    fn from_sql(ty: &Type, raw: &'a [u8]) -> Result<Self, BoxError> {
        match T::__vec_from_bytes(raw) {
            Some(bytes) => Ok(bytes),
            None => array::read(ty, raw),
        }
    }

    #[inline]
    fn accepts(ty: &Type) -> bool {
        if T::__vec_from_bytes(&[]).is_some() {
            ty.oid() == Type::BYTEA.oid()
        } else {
            array::accepts_read::<T>(ty)
        }
    }

    #[inline]
    fn __element_accepts(elem: &Type) -> bool {
        if T::__vec_from_bytes(&[]).is_some() {
            Self::accepts(elem)
        } else {
            T::__element_accepts(elem)
        }
    }

    #[inline]
    fn __element_rank() -> usize {
        if T::__vec_from_bytes(&[]).is_some() {
            0
        } else {
            1 + T::__element_rank()
        }
    }

    #[inline]
    fn __element_from_sql(elem: &Type, dims: &[i32], buf: &mut &'a [u8]) -> Result<Self, BoxError> {
        if T::__vec_from_bytes(&[]).is_some() {
            return read_value(elem, buf);
        }
        match dims.split_first() {
            Some((&len, below)) => array::read_level(elem, len, below, buf),
            None => Err("an array level without a dimension".into()),
        }
    }
}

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

/// Pointers to a value write as the value, and hand their checked write to it too, so that a
/// refused type names the value's own Rust type.
macro_rules! pointers {
    ($($pointer:ty),*) => {$(
        impl<T: ToSql> ToSql for $pointer {
            #[inline]
            fn to_sql(&self, ty: &Type, out: &mut BytesMut) -> Result<IsNull, BoxError> {
                (**self).to_sql(ty, out)
            }

            #[inline]
            fn accepts(ty: &Type) -> bool {
                T::accepts(ty)
            }

            #[inline]
            fn to_sql_checked(&self, ty: &Type, out: &mut BytesMut) -> Result<IsNull, BoxError> {
                (**self).to_sql_checked(ty, out)
            }
        }
    )*};
}

pointers!(&T, Box<T>);
