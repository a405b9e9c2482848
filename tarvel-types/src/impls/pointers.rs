//! References and smart pointers, which convert as the value they point to.

use bytes::BytesMut;

use crate::error::BoxError;
use crate::to_sql::{IsNull, ToSql};
use crate::types::Type;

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
