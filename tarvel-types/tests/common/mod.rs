//! Helpers shared by the integration tests: descriptions of user-defined database types to
//! convert against, checks of `accepts` against a table of types, a checked write that hands
//! back what was written, and `Probe`, a field type that shows what it was asked and handed.
//! Every test binary compiles its own copy, so the helpers that some binaries leave unused
//! allow dead code.

use std::error::Error;
use std::fmt::Debug;

use tarvel_types::{BytesMut, Field, FromSql, IsNull, Kind, ToSql, Type};

#[allow(dead_code)]
pub type BoxError = Box<dyn Error + Sync + Send>;

/// A user-defined type in schema `public` with an oid of its own.
pub fn custom(name: &str, kind: Kind) -> Type {
    Type::new(name.into(), 90000, kind, "public".into())
}

/// A composite type with the given attributes, in the database's order.
#[allow(dead_code)]
pub fn composite(name: &str, attrs: &[(&str, Type)]) -> Type {
    let fields = attrs
        .iter()
        .map(|(n, t)| Field::new(n.to_string(), t.clone()));
    custom(name, Kind::Composite(fields.collect()))
}

/// An enum type with the given labels, in the database's order.
#[allow(dead_code)]
pub fn enum_type(name: &str, labels: &[&str]) -> Type {
    custom(
        name,
        Kind::Enum(labels.iter().map(|l| l.to_string()).collect()),
    )
}

/// A domain over `over`.
#[allow(dead_code)]
pub fn domain(name: &str, over: Type) -> Type {
    custom(name, Kind::Domain(over))
}

/// Checks `T`'s `ToSql::accepts` and `FromSql::accepts` against a table of types, each with
/// the answer that both must give.
#[allow(dead_code)]
#[track_caller]
pub fn assert_accepts<T: ToSql + for<'a> FromSql<'a>>(cases: &[(Type, bool)]) {
    for (ty, expected) in cases {
        check_accepts::<T>(ty, *expected, *expected);
    }
}

/// Like [`assert_accepts`], with the answers of `ToSql` and of `FromSql` apart:
/// `(type, ToSql accepts, FromSql accepts)`.
#[allow(dead_code)]
#[track_caller]
pub fn assert_accepts_each<T: ToSql + for<'a> FromSql<'a>>(cases: &[(Type, bool, bool)]) {
    for (ty, to, from) in cases {
        check_accepts::<T>(ty, *to, *from);
    }
}

#[track_caller]
fn check_accepts<T: ToSql + for<'a> FromSql<'a>>(ty: &Type, to: bool, from: bool) {
    let rust = std::any::type_name::<T>();
    assert_eq!(<T as ToSql>::accepts(ty), to, "ToSql for {rust}: {ty:?}");
    assert_eq!(
        <T as FromSql>::accepts(ty),
        from,
        "FromSql for {rust}: {ty:?}"
    );
}

/// Writes through `to_sql_checked`, so the acceptance check runs first.
pub fn write(value: &dyn ToSql, ty: &Type) -> Result<(IsNull, Vec<u8>), BoxError> {
    let mut buf = BytesMut::new();
    let is_null = value.to_sql_checked(ty, &mut buf)?;
    Ok((is_null, buf.to_vec()))
}

/// The message of a read that must fail.
#[allow(dead_code)]
pub fn read_err<T: for<'a> FromSql<'a> + Debug>(ty: &Type, raw: &[u8]) -> String {
    T::from_sql(ty, raw).unwrap_err().to_string()
}

/// A field type whose `ToSql` takes only `text` and whose `FromSql` takes only `varchar`, and
/// whose conversions show the database type they were handed: it writes the type's name, and
/// reads `name:value`. An item holding one shows which trait its derive asks about the field,
/// and which type it hands the field.
#[allow(dead_code)]
#[derive(Debug, PartialEq)]
pub struct Probe(pub String);

impl ToSql for Probe {
    fn to_sql(&self, ty: &Type, out: &mut BytesMut) -> Result<IsNull, BoxError> {
        out.extend_from_slice(ty.name().as_bytes());
        Ok(IsNull::No)
    }

    fn accepts(ty: &Type) -> bool {
        ty == &Type::TEXT
    }

    tarvel_types::to_sql_checked!();
}

impl<'a> FromSql<'a> for Probe {
    fn from_sql(ty: &Type, raw: &'a [u8]) -> Result<Probe, BoxError> {
        Ok(Probe(format!(
            "{}:{}",
            ty.name(),
            std::str::from_utf8(raw)?
        )))
    }

    fn accepts(ty: &Type) -> bool {
        ty == &Type::VARCHAR
    }
}
