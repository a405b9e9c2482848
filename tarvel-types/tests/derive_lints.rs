//! The emitted implementations raise no lint of their own in the user's crate: names that the
//! user allows on the item (a field or variant outside the usual style) stay allowed, even with
//! every warning denied.
#![deny(warnings)]

use tarvel_types::{BytesMut, Field, FromSql, Kind, ToSql, Type};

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
