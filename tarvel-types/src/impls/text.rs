//! The text types: `text`, `varchar`, `bpchar`, `name`, `unknown` and the extension type
//! `citext`, as `&str`, `String`, `Box<str>`, `Cow<str>`, `Arc<str>` and `Rc<str>`.

use std::borrow::Cow;
use std::rc::Rc;
use std::sync::Arc;

use bytes::BytesMut;

use crate::error::BoxError;
use crate::from_sql::FromSql;
use crate::to_sql::{IsNull, ToSql};
use crate::types::Type;

/// The text types: anything that holds UTF-8 text travels as its bytes, the extension type
/// `citext` (found by name, in any schema) included.
#[inline]
pub(crate) fn is_text(ty: &Type) -> bool {
    [
        Type::TEXT,
        Type::VARCHAR,
        Type::BPCHAR,
        Type::NAME,
        Type::UNKNOWN,
    ]
    .iter()
    .any(|text| text.oid() == ty.oid())
        || super::misc::is_extension_type(ty, "citext")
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

/// Other owners of text convert as the `str` they hold; a `Cow` reads borrowed.
macro_rules! text_forms {
    ($($ty:ty, $read_ty:ty => |$raw:ident| $read:expr;)*) => {$(
        impl ToSql for $ty {
            #[inline]
            fn to_sql(&self, ty: &Type, out: &mut BytesMut) -> Result<IsNull, BoxError> {
                <&str as ToSql>::to_sql(&&**self, ty, out)
            }

            #[inline]
            fn accepts(ty: &Type) -> bool {
                is_text(ty)
            }

            crate::to_sql_checked!();
        }

        impl<'a> FromSql<'a> for $read_ty {
            #[inline]
            fn from_sql(ty: &Type, raw: &'a [u8]) -> Result<Self, BoxError> {
                let $raw = <&str>::from_sql(ty, raw)?;
                Ok($read)
            }

            #[inline]
            fn accepts(ty: &Type) -> bool {
                is_text(ty)
            }
        }
    )*};
}

text_forms! {
    Box<str>, Box<str> => |text| Box::from(text);
    Cow<'_, str>, Cow<'a, str> => |text| Cow::Borrowed(text);
    Arc<str>, Arc<str> => |text| Arc::from(text);
    Rc<str>, Rc<str> => |text| Rc::from(text);
}
