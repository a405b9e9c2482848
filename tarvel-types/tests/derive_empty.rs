//! The derives on items with nothing in them: a struct with an empty brace body is a composite
//! without attributes, and an enum without variants is an enum without labels.

mod common;

use tarvel_types::{FromSql, IsNull, ToSql, Type};

use common::{composite, enum_type, read_err, write};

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
