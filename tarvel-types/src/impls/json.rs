//! `json` and `jsonb`: `serde_json::Value` and [`Json<T>`] for any serde type (feature
//! `serde_json`).
//!
//! A `json` value travels as its text; a `jsonb` value as a version byte, 1, and the text.
//! Reading `jsonb` refuses any other version. The server keeps `json` as the text it was
//! given and parses `jsonb`, which refuses what it cannot store (such as `\u0000` in a
//! string): that refusal is the server's, and comes back as the server's error.
//!
//! `Value::Null` is JSON's `null`, a value; SQL's NULL is `None` of an `Option<Value>`.

use bytes::{BufMut, BytesMut};
use serde::{Deserialize, Serialize};
use serde_json::Value;

use crate::error::BoxError;
use crate::from_sql::FromSql;
use crate::to_sql::{IsNull, ToSql};
use crate::types::Type;
use crate::value_error::invalid;

/// The version of `jsonb`'s binary format.
const JSONB_VERSION: u8 = 1;

#[inline]
fn is_json(ty: &Type) -> bool {
    ty.oid() == Type::JSON.oid() || ty.oid() == Type::JSONB.oid()
}

/// The JSON text of a `json` or `jsonb` value.
#[inline]
fn text<'a>(ty: &Type, raw: &'a [u8]) -> Result<&'a [u8], BoxError> {
    if ty.oid() != Type::JSONB.oid() {
        return Ok(raw);
    }
    match raw.split_first() {
        Some((&JSONB_VERSION, text)) => Ok(text),
        Some((version, _)) => Err(invalid(
            "jsonb",
            format_args!("version {version}, where only version 1 is known"),
        )),
        None => Err(invalid("jsonb", format_args!("no version byte"))),
    }
}

/// Writes `value` as the JSON text of `ty`.
#[inline]
fn write<T: Serialize + ?Sized>(
    value: &T,
    ty: &Type,
    out: &mut BytesMut,
) -> Result<IsNull, BoxError> {
    let start = out.len();
    if ty.oid() == Type::JSONB.oid() {
        out.put_u8(JSONB_VERSION);
    }
    // The writer by value: through a reference each of serde_json's many small writes would
    // go through one more indirection. Its flush does nothing.
    if let Err(e) = serde_json::to_writer(out.writer(), value) {
        out.truncate(start);
        return Err(Box::new(e));
    }
    Ok(IsNull::No)
}

/// A value of any serde type, written and read as `json` or `jsonb` text.
///
/// ```
/// use std::collections::HashMap;
///
/// use tarvel_types::{BytesMut, FromSql, Json, ToSql, Type};
///
/// let tags = Json(vec!["a".to_string(), "b".to_string()]);
/// let mut out = BytesMut::new();
/// tags.to_sql_checked(&Type::JSONB, &mut out).unwrap();
/// assert_eq!(&out[..], b"\x01[\"a\",\"b\"]");
/// let read = Json::<Vec<String>>::from_sql(&Type::JSONB, &out).unwrap();
/// assert_eq!(read, tags);
/// // Borrowed from the bytes where serde can.
/// let raw = br#"{"name":"ann"}"#;
/// let Json(person) = Json::<HashMap<&str, &str>>::from_sql(&Type::JSON, raw).unwrap();
/// assert_eq!(person["name"], "ann");
/// ```
#[derive(Debug, Clone, Copy, PartialEq, Eq, Hash, Default, PartialOrd, Ord)]
pub struct Json<T>(pub T);

impl<T: Serialize> ToSql for Json<T> {
    #[inline]
    fn to_sql(&self, ty: &Type, out: &mut BytesMut) -> Result<IsNull, BoxError> {
        write(&self.0, ty, out)
    }

    #[inline]
    fn accepts(ty: &Type) -> bool {
        is_json(ty)
    }

    crate::to_sql_checked!();
}

impl<'a, T: Deserialize<'a>> FromSql<'a> for Json<T> {
    #[inline]
    fn from_sql(ty: &Type, raw: &'a [u8]) -> Result<Self, BoxError> {
        Ok(Json(serde_json::from_slice(text(ty, raw)?)?))
    }

    #[inline]
    fn accepts(ty: &Type) -> bool {
        is_json(ty)
    }
}

/// `json` and `jsonb`.
///
/// ```
/// use serde_json::{json, Value};
/// use tarvel_types::{BytesMut, FromSql, ToSql, Type};
///
/// let value = json!({"a": [1, "\u{1F600}"]});
/// let mut out = BytesMut::new();
/// value.to_sql_checked(&Type::JSON, &mut out).unwrap();
/// assert_eq!(Value::from_sql(&Type::JSON, &out).unwrap(), value);
/// // jsonb's version byte is checked.
/// assert!(Value::from_sql(&Type::JSONB, b"\x02{}").is_err());
/// ```
impl ToSql for Value {
    #[inline]
    fn to_sql(&self, ty: &Type, out: &mut BytesMut) -> Result<IsNull, BoxError> {
        write(self, ty, out)
    }

    #[inline]
    fn accepts(ty: &Type) -> bool {
        is_json(ty)
    }

    crate::to_sql_checked!();
}

impl<'a> FromSql<'a> for Value {
    #[inline]
    fn from_sql(ty: &Type, raw: &'a [u8]) -> Result<Self, BoxError> {
        Ok(serde_json::from_slice(text(ty, raw)?)?)
    }

    #[inline]
    fn accepts(ty: &Type) -> bool {
        is_json(ty)
    }
}
