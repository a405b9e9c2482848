//! Conversions of the standard library's types.

use bytes::BytesMut;

use crate::array::{self, Dims};
use crate::error::{BoxError, WireError};
use crate::from_sql::FromSql;
use crate::private::read_value;
use crate::to_sql::{IsNull, ToSql};
use crate::types::Type;

/// The text types: anything that holds UTF-8 text travels as its bytes.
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
fn fixed<const N: usize>(raw: &[u8]) -> Result<[u8; N], WireError> {
    raw.try_into().map_err(|_| WireError::InvalidSize {
        expected: N,
        actual: raw.len(),
    })
}

/// Big-endian numbers, each tied to one database type.
macro_rules! numbers {
    ($($rust:ty => $db:ident;)*) => {$(
        impl ToSql for $rust {
            fn to_sql(&self, _: &Type, out: &mut BytesMut) -> Result<IsNull, BoxError> {
                out.extend_from_slice(&self.to_be_bytes());
                Ok(IsNull::No)
            }

            fn accepts(ty: &Type) -> bool {
                ty.oid() == Type::$db.oid()
            }

            crate::to_sql_checked!();
        }

        impl<'a> FromSql<'a> for $rust {
            fn from_sql(_: &Type, raw: &'a [u8]) -> Result<Self, BoxError> {
                Ok(<$rust>::from_be_bytes(fixed(raw)?))
            }

            fn accepts(ty: &Type) -> bool {
                ty.oid() == Type::$db.oid()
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
    fn to_sql(&self, _: &Type, out: &mut BytesMut) -> Result<IsNull, BoxError> {
        out.extend_from_slice(&[u8::from(*self)]);
        Ok(IsNull::No)
    }

    fn accepts(ty: &Type) -> bool {
        ty.oid() == Type::BOOL.oid()
    }

    crate::to_sql_checked!();
}

impl<'a> FromSql<'a> for bool {
    fn from_sql(_: &Type, raw: &'a [u8]) -> Result<Self, BoxError> {
        let [byte] = fixed(raw)?;
        Ok(byte != 0)
    }

    fn accepts(ty: &Type) -> bool {
        ty.oid() == Type::BOOL.oid()
    }
}

impl ToSql for &str {
    fn to_sql(&self, _: &Type, out: &mut BytesMut) -> Result<IsNull, BoxError> {
        out.extend_from_slice(self.as_bytes());
        Ok(IsNull::No)
    }

    fn accepts(ty: &Type) -> bool {
        is_text(ty)
    }

    crate::to_sql_checked!();
}

impl ToSql for String {
    fn to_sql(&self, ty: &Type, out: &mut BytesMut) -> Result<IsNull, BoxError> {
        self.as_str().to_sql(ty, out)
    }

    fn accepts(ty: &Type) -> bool {
        is_text(ty)
    }

    crate::to_sql_checked!();
}

impl<'a> FromSql<'a> for &'a str {
    fn from_sql(_: &Type, raw: &'a [u8]) -> Result<Self, BoxError> {
        Ok(std::str::from_utf8(raw)?)
    }

    fn accepts(ty: &Type) -> bool {
        is_text(ty)
    }
}

impl<'a> FromSql<'a> for String {
    fn from_sql(ty: &Type, raw: &'a [u8]) -> Result<Self, BoxError> {
        <&str>::from_sql(ty, raw).map(String::from)
    }

    fn accepts(ty: &Type) -> bool {
        is_text(ty)
    }
}

/// `u8` is no database type of its own (`"char"` is `i8`) and accepts none. It implements the
/// traits so that `Vec<u8>` and `&[u8]` are byte strings (`bytea`) rather than arrays.
impl ToSql for u8 {
    fn to_sql(&self, _: &Type, out: &mut BytesMut) -> Result<IsNull, BoxError> {
        out.extend_from_slice(&[*self]);
        Ok(IsNull::No)
    }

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
    fn from_sql(_: &Type, raw: &'a [u8]) -> Result<Self, BoxError> {
        let [byte] = fixed(raw)?;
        Ok(byte)
    }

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
    fn from_sql(_: &Type, raw: &'a [u8]) -> Result<Self, BoxError> {
        Ok(raw)
    }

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
    fn to_sql(&self, ty: &Type, out: &mut BytesMut) -> Result<IsNull, BoxError> {
        match self {
            Some(value) => value.to_sql(ty, out),
            None => Ok(IsNull::Yes),
        }
    }

    fn accepts(ty: &Type) -> bool {
        T::accepts(ty)
    }

    crate::to_sql_checked!();
}

/// NULL is `None`.
impl<'a, T: FromSql<'a>> FromSql<'a> for Option<T> {
    fn from_sql(ty: &Type, raw: &'a [u8]) -> Result<Self, BoxError> {
        T::from_sql(ty, raw).map(Some)
    }

    fn from_sql_null(_: &Type) -> Result<Self, BoxError> {
        Ok(None)
    }

    fn accepts(ty: &Type) -> bool {
        T::accepts(ty)
    }
}

/// Pointers to a value write as the value, and hand their checked write to it too, so that a
/// refused type names the value's own Rust type.
macro_rules! pointers {
    ($($pointer:ty),*) => {$(
        impl<T: ToSql> ToSql for $pointer {
            fn to_sql(&self, ty: &Type, out: &mut BytesMut) -> Result<IsNull, BoxError> {
                (**self).to_sql(ty, out)
            }

            fn accepts(ty: &Type) -> bool {
                T::accepts(ty)
            }

            fn to_sql_checked(&self, ty: &Type, out: &mut BytesMut) -> Result<IsNull, BoxError> {
                (**self).to_sql_checked(ty, out)
            }
        }
    )*};
}

pointers!(&T, Box<T>);
