//! The derives on items with nothing in them: a struct with an empty brace body is a composite
//! without attributes, and an enum without variants is an enum without labels.

use std::error::Error;

use tarvel_types::{BytesMut, Field, FromSql, IsNull, Kind, ToSql, Type};

type BoxError = Box<dyn Error + Sync + Send>;

fn custom(name: &str, kind: Kind) -> Type {
    Type::new(name.into(), 90000, kind, "public".into())
}

fn composite(name: &str, attrs: &[(&str, Type)]) -> Type {
    let fields = attrs
        .iter()
        .map(|(n, t)| Field::new(n.to_string(), t.clone()));
    custom(name, Kind::Composite(fields.collect()))
}

fn enum_type(name: &str, labels: &[&str]) -> Type {
    custom(
        name,
        Kind::Enum(labels.iter().map(|l| l.to_string()).collect()),
    )
}

fn write<T: ToSql>(value: &T, ty: &Type) -> Result<(IsNull, Vec<u8>), BoxError> {
    let mut buf = BytesMut::new();
    let is_null = value.to_sql_checked(ty, &mut buf)?;
    Ok((is_null, buf.to_vec()))
}

fn read_err<T: for<'a> FromSql<'a> + std::fmt::Debug>(ty: &Type, raw: &[u8]) -> String {
    T::from_sql(ty, raw).unwrap_err().to_string()
}

#[derive(Debug, PartialEq, ToSql, FromSql)]
struct Empty {}

#[test]
fn a_struct_without_fields_is_an_empty_composite() {
    let ty = composite("Empty", &[]);
    assert!(<Empty as ToSql>::accepts(&ty));
    assert!(<Empty as FromSql>::accepts(&ty));
    assert!(!<Empty as FromSql>::accepts(&composite(
        "Empty",
        &[("a", Type::INT4)]
    )));
    assert_eq!(
        write(&Empty {}, &ty).unwrap(),
        (IsNull::No, vec![0, 0, 0, 0])
    );
    assert_eq!(Empty::from_sql(&ty, &[0, 0, 0, 0]).unwrap(), Empty {});
    assert_eq!(
        Empty::from_sql(&ty, &[0, 0, 0, 1]).unwrap_err().to_string(),
        "invalid field count: 1 vs 0"
    );
}

/// An enum without variants accepts only an enum of its name without labels, and reads nothing.
#[derive(Debug, ToSql, FromSql)]
enum Never {}

#[test]
fn an_enum_without_variants() {
    assert!(<Never as ToSql>::accepts(&enum_type("Never", &[])));
    assert!(<Never as FromSql>::accepts(&enum_type("Never", &[])));
    assert!(!<Never as ToSql>::accepts(&enum_type("Never", &["a"])));
    assert_eq!(
        read_err::<Never>(&enum_type("Never", &[]), b"a"),
        "invalid variant `a`"
    );
}
