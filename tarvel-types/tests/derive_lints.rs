//! The emitted implementations raise no lint of their own in the user's crate: names that the
//! user allows on the item (a field or variant outside the usual style) stay allowed, even with
//! every warning denied, and database names holding characters that the compiler lints in a
//! literal build, with their values exact.
#![deny(warnings)]

mod common;

use tarvel_types::{BytesMut, Field, FromSql, IsNull, Kind, ToSql, Type};

use common::{assert_accepts, composite, domain, enum_type, write};

#[allow(non_snake_case)]
#[derive(Debug, PartialEq, ToSql, FromSql)]
struct Legacy {
    userID: i32,
}

#[allow(non_camel_case_types)]
#[derive(Debug, PartialEq, ToSql, FromSql)]
enum legacy_mood {
    very_happy,
}

#[test]
fn items_with_allowed_names_round_trip() {
    let ty = Type::new(
        "Legacy".into(),
        90000,
        Kind::Composite(vec![Field::new("userID".into(), Type::INT4)]),
        "public".into(),
    );
    let mut buf = BytesMut::new();
    Legacy { userID: 3 }.to_sql_checked(&ty, &mut buf).unwrap();
    assert_eq!(&buf[..], [0, 0, 0, 1, 0, 0, 0, 23, 0, 0, 0, 4, 0, 0, 0, 3]);
    assert_eq!(Legacy::from_sql(&ty, &buf).unwrap(), Legacy { userID: 3 });

    let ty = Type::new(
        "legacy_mood".into(),
        90001,
        Kind::Enum(vec!["very_happy".into()]),
        "public".into(),
    );
    let mut buf = BytesMut::new();
    legacy_mood::very_happy
        .to_sql_checked(&ty, &mut buf)
        .unwrap();
    assert_eq!(
        legacy_mood::from_sql(&ty, &buf).unwrap(),
        legacy_mood::very_happy
    );
}

// Names holding the text-direction controls that the compiler's deny-by-default lint refuses raw
// in a literal (U+202A to U+202E, U+2066 to U+2069), in each place a name can stand, written as
// escapes as a user would write them. That this file compiles is the first half of each test;
// the names being exact is the second. `OTHERS` holds the other characters that a literal writes
// escaped or keeps as they are: NUL, CR, a byte order mark, U+2028, NEL, DEL and U+200F.
const OTHERS: &str = "\0\r\u{FEFF}\u{2028}\u{85}\u{7F}\u{200F}";

#[derive(Debug, PartialEq, ToSql, FromSql)]
#[tarvel(name = "mood\u{202E}")]
enum ItemName {
    Happy,
}

#[derive(Debug, PartialEq, ToSql, FromSql)]
#[tarvel(name = "email\u{2067}")]
struct DomainName(String);

#[derive(Debug, PartialEq, ToSql, FromSql)]
#[tarvel(name = "row\u{2069}")]
struct CompositeName {
    x: i32,
}

#[derive(Debug, PartialEq, ToSql, FromSql)]
enum VariantNames {
    #[tarvel(name = "a\u{2066}b")]
    Isolated,
    #[tarvel(name = "\u{202A}\u{202B}\u{202C}\u{202D}\u{2067}\u{2068}\u{2069}")]
    Every,
    #[tarvel(name = "\0\r\u{FEFF}\u{2028}\u{85}\u{7F}\u{200F}")]
    Others,
}

#[derive(Debug, PartialEq, ToSql, FromSql)]
struct FieldNames {
    #[tarvel(name = "x\u{202A}")]
    x: i32,
    #[tarvel(name = "\0\r\u{FEFF}\u{2028}\u{85}\u{7F}\u{200F}")]
    others: i32,
}

#[test]
fn item_names_with_text_direction_controls_are_exact() {
    assert_accepts::<ItemName>(&[
        (enum_type("mood\u{202E}", &["Happy"]), true),
        (enum_type("mood", &["Happy"]), false),
        (enum_type("mood\\u{202E}", &["Happy"]), false),
    ]);
    assert_accepts::<DomainName>(&[
        (domain("email\u{2067}", Type::TEXT), true),
        (domain("email", Type::TEXT), false),
    ]);
    assert_accepts::<CompositeName>(&[
        (composite("row\u{2069}", &[("x", Type::INT4)]), true),
        (composite("row", &[("x", Type::INT4)]), false),
    ]);
}

#[test]
fn variant_names_with_text_direction_controls_are_exact() {
    let labels = [
        "a\u{2066}b",
        "\u{202A}\u{202B}\u{202C}\u{202D}\u{2067}\u{2068}\u{2069}",
        OTHERS,
    ];
    let ty = enum_type("VariantNames", &labels);
    assert_accepts::<VariantNames>(&[
        (ty.clone(), true),
        (enum_type("VariantNames", &["ab", labels[1], OTHERS]), false),
    ]);
    let values = [
        VariantNames::Isolated,
        VariantNames::Every,
        VariantNames::Others,
    ];
    for (value, label) in values.into_iter().zip(labels) {
        assert_eq!(
            write(&value, &ty).unwrap(),
            (IsNull::No, label.as_bytes().to_vec())
        );
        assert_eq!(
            VariantNames::from_sql(&ty, label.as_bytes()).unwrap(),
            value
        );
    }
}

#[test]
fn field_names_with_text_direction_controls_are_exact() {
    // The database's order differs from the fields': values are matched by name.
    let ty = composite(
        "FieldNames",
        &[(OTHERS, Type::INT4), ("x\u{202A}", Type::INT4)],
    );
    assert_accepts::<FieldNames>(&[
        (ty.clone(), true),
        (
            composite("FieldNames", &[(OTHERS, Type::INT4), ("x", Type::INT4)]),
            false,
        ),
    ]);
    let value = FieldNames { x: 1, others: 2 };
    let (_, bytes) = write(&value, &ty).unwrap();
    assert_eq!(
        bytes,
        [0, 0, 0, 2, 0, 0, 0, 23, 0, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0, 23, 0, 0, 0, 4, 0, 0, 0, 1]
    );
    assert_eq!(FieldNames::from_sql(&ty, &bytes).unwrap(), value);
}
