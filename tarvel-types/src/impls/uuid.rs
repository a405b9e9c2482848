//! `uuid`: `uuid::Uuid` (feature `uuid`), its 16 bytes as they are.

use bytes::BytesMut;
use uuid::Uuid;

use crate::error::{BoxError, WireError};
use crate::from_sql::FromSql;
use crate::to_sql::{IsNull, ToSql};
use crate::types::Type;

/// `uuid`.
///
/// ```
/// use tarvel_types::{BytesMut, FromSql, ToSql, Type};
/// use uuid::Uuid;
///
/// let id = Uuid::from_u128(0x67e5_5044_10b1_426f_9247_bb68_0e5f_e0c8);
/// let mut out = BytesMut::new();
/// id.to_sql_checked(&Type::UUID, &mut out).unwrap();
/// assert_eq!(&out[..], id.as_bytes());
/// assert_eq!(Uuid::from_sql(&Type::UUID, &out).unwrap(), id);
/// ```
impl ToSql for Uuid {
    #[inline]
    fn to_sql(&self, _: &Type, out: &mut BytesMut) -> Result<IsNull, BoxError> {
        out.extend_from_slice(self.as_bytes());
        Ok(IsNull::No)
    }

    #[inline]
    fn accepts(ty: &Type) -> bool {
        ty.oid() == Type::UUID.oid()
    }

    crate::to_sql_checked!();
}

impl<'a> FromSql<'a> for Uuid {
    #[inline]
    fn from_sql(_: &Type, raw: &'a [u8]) -> Result<Self, BoxError> {
        match <[u8; 16]>::try_from(raw) {
            Ok(bytes) => Ok(Uuid::from_bytes(bytes)),
            Err(_) => Err(invalid_size(raw.len())),
        }
    }

    #[inline]
    fn accepts(ty: &Type) -> bool {
        ty.oid() == Type::UUID.oid()
    }
}

#[cold]
#[inline(never)]
fn invalid_size(actual: usize) -> Box<WireError> {
    Box::new(WireError::InvalidSize {
        expected: 16,
        actual,
    })
}
