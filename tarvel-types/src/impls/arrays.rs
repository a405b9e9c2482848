//! Arrays: slices and `Vec`s of any element type with the traits, a `Vec` of `Vec`s being
//! a multi-dimensional array (see the `array` module for the format). A slice or `Vec` of
//! `u8` is a byte string (`bytea`) instead, which the element type's hidden items tell.

use bytes::BytesMut;

use crate::array::{self, Array};
use crate::error::BoxError;
use crate::from_sql::{read_prefixed, FromSql};
use crate::to_sql::{write_element, Dims, IsNull, ToSql};
use crate::types::Type;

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

/// The writing side of a `Vec` and of a Rust array (`[T; N]`), which write alike.
macro_rules! vec_like {
    ($(#[$doc:meta])* impl<T: ToSql $(, const $n:ident: usize)?> for $ty:ty) => {
        $(#[$doc])*
        impl<T: ToSql $(, const $n: usize)?> ToSql for $ty {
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
                    write_element(self, elem, out, has_null)
                } else {
                    array::write_level(self, elem, dims, out, has_null)
                }
            }

            crate::to_sql_checked!();
        }
    };
}

vec_like! {
    /// A `Vec` is an array of its elements, and a `Vec` of `Vec`s a multi-dimensional array
    /// of the innermost elements; a `Vec<u8>` is a byte string (`bytea`). Every dimension is
    /// written with the lower bound 1; [`Array`](crate::Array) writes others.
    impl<T: ToSql> for Vec<T>
}

vec_like! {
    /// A Rust array is written as a `Vec` is: an array of its elements (a `Vec` of arrays,
    /// or an array of arrays, being a multi-dimensional one), and `[u8; N]` a byte string
    /// (`bytea`). Reading takes a `Vec` or an [`Array`](crate::Array).
    impl<T: ToSql, const N: usize> for [T; N]
}

/// See the `ToSql` implementation. Reading drops the array's lower bounds (`'[0:1]={1,2}'`
/// reads as `vec![1, 2]`); [`Array`](crate::Array) keeps them. An array without elements
/// reads as an empty `Vec` whatever its dimensions.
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
            return read_prefixed(elem, buf);
        }
        match dims.split_first() {
            Some((&len, below)) => array::read_level(elem, len, below, buf),
            None => Err("an array level without a dimension".into()),
        }
    }
}

/// An array with its dimensions and lower bounds; its elements are of a type that is no
/// array itself.
impl<T: ToSql> ToSql for Array<T> {
    #[inline]
    fn to_sql(&self, ty: &Type, out: &mut BytesMut) -> Result<IsNull, BoxError> {
        array::write_shaped(self, ty, out)
    }

    #[inline]
    fn accepts(ty: &Type) -> bool {
        array::accepts_shaped(ty, T::accepts)
    }

    crate::to_sql_checked!();
}

/// See the `ToSql` implementation.
impl<'a, T: FromSql<'a>> FromSql<'a> for Array<T> {
    #[inline]
    fn from_sql(ty: &Type, raw: &'a [u8]) -> Result<Self, BoxError> {
        array::read_shaped(ty, raw)
    }

    #[inline]
    fn accepts(ty: &Type) -> bool {
        array::accepts_shaped(ty, T::accepts)
    }
}
