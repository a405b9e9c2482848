//! References and smart pointers (`&T`, `Box<T>`, `Arc<T>`, `Rc<T>`), which convert as the
//! value they point to. The text and byte-string forms (`Box<str>`, `Arc<str>`,
//! `Box<[u8]>`, ...) are in `text` and `bytes`.
//!
//! Each pointer hands the hidden array items on to the value too, so that a `Vec<Box<T>>`
//! is the array a `Vec<T>` is and `Box<Vec<T>>` stands for a further dimension. Only a
//! slice or `Vec` of `u8` itself is a byte string: a `Vec<Box<u8>>` is an array of `u8`,
//! which no database type accepts.

use std::rc::Rc;
use std::sync::Arc;

use bytes::BytesMut;

use crate::error::BoxError;
use crate::from_sql::FromSql;
use crate::to_sql::{Dims, IsNull, ToSql};
use crate::types::Type;

/// Pointers to a value write as the value, and hand their checked write to it too, so that a
/// refused type names the value's own Rust type.
macro_rules! write_pointers {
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

            #[inline]
            fn __element_accepts(elem: &Type) -> bool {
                T::__element_accepts(elem)
            }

            #[inline]
            fn __element_dims(&self, dims: &mut Dims) -> Result<(), BoxError> {
                (**self).__element_dims(dims)
            }

            #[inline]
            fn __element_to_sql(
                &self,
                elem: &Type,
                dims: &[i32],
                out: &mut BytesMut,
                has_null: &mut bool,
            ) -> Result<(), BoxError> {
                (**self).__element_to_sql(elem, dims, out, has_null)
            }
        }
    )*};
}

write_pointers!(&T, Box<T>, Arc<T>, Rc<T>);

/// Owning pointers read the value and put it behind the pointer; NULL is what the value
/// makes of it (`Box<Option<T>>` reads it as `None`).
macro_rules! read_pointers {
    ($($pointer:ident),*) => {$(
        impl<'a, T: FromSql<'a>> FromSql<'a> for $pointer<T> {
            #[inline]
            fn from_sql(ty: &Type, raw: &'a [u8]) -> Result<Self, BoxError> {
                T::from_sql(ty, raw).map($pointer::new)
            }

            #[inline]
            fn from_sql_null(ty: &Type) -> Result<Self, BoxError> {
                T::from_sql_null(ty).map($pointer::new)
            }

            #[inline]
            fn accepts(ty: &Type) -> bool {
                T::accepts(ty)
            }

            #[inline]
            fn __element_accepts(elem: &Type) -> bool {
                T::__element_accepts(elem)
            }

            #[inline]
            fn __element_rank() -> usize {
                T::__element_rank()
            }

            #[inline]
            fn __element_from_sql(
                elem: &Type,
                dims: &[i32],
                buf: &mut &'a [u8],
            ) -> Result<Self, BoxError> {
                T::__element_from_sql(elem, dims, buf).map($pointer::new)
            }

            #[inline]
            fn __read_prefixed(ty: &Type, buf: &mut &'a [u8]) -> Result<Self, BoxError> {
                T::__read_prefixed(ty, buf).map($pointer::new)
            }
        }
    )*};
}

read_pointers!(Box, Arc, Rc);
