//! `#[derive(ToSql, FromSql)]` on structs with named fields: acceptance of database composite
//! types, the exact bytes written (count, then oid, length and value per attribute, in the
//! database type's order) and the errors of malformed input.

mod common;

use tarvel_types::{BytesMut, FromSql, IsNull, Kind, ToSql, Type, WrongType};

use common::{assert_accepts, composite, custom, write, Probe};

/// One attribute entry: oid, length, value bytes.
fn entry(oid: u32, value: Option<&[u8]>) -> Vec<u8> {
    let mut out = oid.to_be_bytes().to_vec();
    match value {
        Some(bytes) => {
            out.extend_from_slice(&(bytes.len() as i32).to_be_bytes());
            out.extend_from_slice(bytes);
        }
        None => out.extend_from_slice(&[0xff; 4]),
    }
    out
}

fn record(entries: &[Vec<u8>]) -> Vec<u8> {
    let mut out = (entries.len() as i32).to_be_bytes().to_vec();
    for e in entries {
        out.extend_from_slice(e);
    }
    out
}

#[derive(Debug, Clone, PartialEq, ToSql, FromSql)]
#[tarvel(name = "person")]
struct Person {
    id: i32,
    name: String,
    nick: Option<String>,
}

fn person_type(attrs: &[(&str, Type)]) -> Type {
    composite("person", attrs)
}

#[test]
fn composite_acceptance() {
    #[rustfmt::skip]
    let cases = [
        (person_type(&[("id", Type::INT4), ("name", Type::TEXT), ("nick", Type::TEXT)]), true),
        // Attributes in another order, and another text type.
        (person_type(&[("nick", Type::VARCHAR), ("id", Type::INT4), ("name", Type::TEXT)]), true),
        // A wrong attribute type.
        (person_type(&[("id", Type::INT8), ("name", Type::TEXT), ("nick", Type::TEXT)]), false),
        (person_type(&[("id", Type::INT4), ("name", Type::INT4), ("nick", Type::TEXT)]), false),
        // A misspelt attribute, or one differing by case.
        (person_type(&[("id", Type::INT4), ("nmae", Type::TEXT), ("nick", Type::TEXT)]), false),
        (person_type(&[("Id", Type::INT4), ("name", Type::TEXT), ("nick", Type::TEXT)]), false),
        // One attribute fewer or more.
        (person_type(&[("id", Type::INT4), ("name", Type::TEXT)]), false),
        (person_type(&[("id", Type::INT4), ("name", Type::TEXT), ("nick", Type::TEXT), ("age", Type::INT4)]), false),
        // Right size, one name repeated in place of another.
        (person_type(&[("id", Type::INT4), ("name", Type::TEXT), ("name", Type::TEXT)]), true),
        // Wrong name, wrong kind.
        (composite("Person", &[("id", Type::INT4), ("name", Type::TEXT), ("nick", Type::TEXT)]), false),
        (custom("person", Kind::Enum(vec!["id".into(), "name".into(), "nick".into()])), false),
        (custom("person", Kind::Simple), false),
        (Type::TEXT, false),
    ];
    assert_accepts::<Person>(&cases);
}

#[test]
fn composite_bytes_follow_the_database_order() {
    let ty = person_type(&[
        ("nick", Type::VARCHAR),
        ("name", Type::TEXT),
        ("id", Type::INT4),
    ]);
    let value = Person {
        id: 7,
        name: "Ann".into(),
        nick: None,
    };
    let expected = record(&[
        entry(1043, None),
        entry(25, Some(b"Ann")),
        entry(23, Some(&[0, 0, 0, 7])),
    ]);
    assert_eq!(write(&value, &ty).unwrap(), (IsNull::No, expected.clone()));
    assert_eq!(Person::from_sql(&ty, &expected).unwrap(), value);

    let value = Person {
        nick: Some("an".into()),
        ..value
    };
    let (_, bytes) = write(&value, &ty).unwrap();
    assert_eq!(&bytes[4..4 + 10], &entry(1043, Some(b"an"))[..]);
    assert_eq!(Person::from_sql(&ty, &bytes).unwrap(), value);

    // Bytes after the last attribute are ignored.
    let mut longer = bytes.clone();
    longer.extend_from_slice(&[0xaa, 0xbb]);
    assert_eq!(Person::from_sql(&ty, &longer).unwrap(), value);
}

#[test]
fn composite_writes_refuse_a_type_they_do_not_accept() {
    let value = Person {
        id: 1,
        name: String::new(),
        nick: None,
    };
    let mut buf = BytesMut::new();
    for ty in [
        person_type(&[("id", Type::INT4), ("name", Type::TEXT)]),
        custom("person", Kind::Simple),
    ] {
        let err = value.to_sql_checked(&ty, &mut buf).unwrap_err();
        assert!(err.is::<WrongType>(), "{err}");
    }
    assert!(buf.is_empty());
}

#[derive(Debug, Clone, PartialEq, ToSql, FromSql)]
struct Point {
    x: i32,
    y: i32,
}

#[test]
fn composite_reads_report_malformed_bytes() {
    let ty = composite("Point", &[("x", Type::INT4), ("y", Type::INT4)]);
    let message = |raw: &[u8]| Point::from_sql(&ty, raw).unwrap_err().to_string();
    assert_eq!(message(&[0, 0, 0, 3]), "invalid field count: 3 vs 2");
    assert_eq!(
        message(&[0xff, 0xff, 0xff, 0xff]),
        "invalid field count: -1 vs 2"
    );
    assert_eq!(message(&[0, 0, 0, 1]), "invalid field count: 1 vs 2");
    // The first oid on the wire is int8's, the attribute's is int4's.
    assert_eq!(
        message(&record(&[
            entry(20, Some(&[0; 4])),
            entry(23, Some(&[0; 4]))
        ])),
        "unexpected OID"
    );
    // The second one is wrong, with its top bit set.
    assert_eq!(
        message(&record(&[
            entry(23, Some(&[0; 4])),
            entry(0x8000_0017, Some(&[0; 4]))
        ])),
        "unexpected OID"
    );
    // A NULL where the field cannot hold one, and a value of the wrong width, are the
    // attribute's own errors.
    assert!(Point::from_sql(&ty, &record(&[entry(23, None), entry(23, Some(&[0; 4]))])).is_err());
    assert!(Point::from_sql(
        &ty,
        &record(&[entry(23, Some(&[0; 3])), entry(23, Some(&[0; 4]))])
    )
    .is_err());

    // Every truncation of a valid value is an error, never a panic.
    let (_, bytes) = write(&Point { x: 1, y: -2 }, &ty).unwrap();
    assert_eq!(
        bytes,
        record(&[
            entry(23, Some(&[0, 0, 0, 1])),
            entry(23, Some(&[0xff, 0xff, 0xff, 0xfe]))
        ])
    );
    for len in 0..bytes.len() {
        assert!(Point::from_sql(&ty, &bytes[..len]).is_err(), "{len} bytes");
    }
    assert_eq!(Point::from_sql(&ty, &bytes).unwrap(), Point { x: 1, y: -2 });
}

/// Field names reach the database through `rename_all`, `name` and raw identifiers.
#[derive(Debug, Clone, PartialEq, ToSql, FromSql)]
#[tarvel(rename_all = "camelCase")]
struct Row {
    user_id: i32,
    /// An explicit name is taken as written.
    #[tarvel(name = "Full Name")]
    full_name: String,
    r#type: i16,
    #[tarvel(name = "r#x")]
    x: bool,
}

#[test]
fn renamed_fields_are_matched_by_their_database_name() {
    let attrs = [
        ("r#x", Type::BOOL),
        ("type", Type::INT2),
        ("Full Name", Type::TEXT),
        ("userId", Type::INT4),
    ];
    let ty = composite("Row", &attrs);
    assert!(<Row as ToSql>::accepts(&ty));
    assert!(<Row as FromSql>::accepts(&ty));
    // Each attribute under the field's Rust name instead is refused.
    for (slot, unrenamed) in [(0, "x"), (1, "r#type"), (2, "full_name"), (3, "user_id")] {
        let mut attrs = attrs.clone();
        attrs[slot].0 = unrenamed;
        assert!(
            !<Row as ToSql>::accepts(&composite("Row", &attrs)),
            "{unrenamed}"
        );
        assert!(
            !<Row as FromSql>::accepts(&composite("Row", &attrs)),
            "{unrenamed}"
        );
    }

    let value = Row {
        user_id: 5,
        full_name: "A B".into(),
        r#type: 2,
        x: true,
    };
    let expected = record(&[
        entry(16, Some(&[1])),
        entry(21, Some(&[0, 2])),
        entry(25, Some(b"A B")),
        entry(23, Some(&[0, 0, 0, 5])),
    ]);
    assert_eq!(write(&value, &ty).unwrap(), (IsNull::No, expected.clone()));
    assert_eq!(Row::from_sql(&ty, &expected).unwrap(), value);
}

#[derive(Debug, Clone, PartialEq, ToSql, FromSql)]
#[tarvel(rename_all = "UPPERCASE")]
struct Keywords {
    r#type: i32,
    r#match: String,
}

#[test]
fn raw_identifiers_lose_their_prefix() {
    let ty = composite("Keywords", &[("MATCH", Type::TEXT), ("TYPE", Type::INT4)]);
    let value = Keywords {
        r#type: 1,
        r#match: "m".into(),
    };
    let expected = record(&[entry(25, Some(b"m")), entry(23, Some(&[0, 0, 0, 1]))]);
    assert_eq!(write(&value, &ty).unwrap().1, expected);
    assert_eq!(Keywords::from_sql(&ty, &expected).unwrap(), value);
    assert!(!<Keywords as ToSql>::accepts(&composite(
        "Keywords",
        &[("R#MATCH", Type::TEXT), ("R#TYPE", Type::INT4)]
    )));
}

/// Full Unicode case mappings reach the attribute names: `ß` upper-cases to `SS`.
#[derive(Debug, PartialEq, ToSql, FromSql)]
#[tarvel(rename_all = "SCREAMING_SNAKE_CASE")]
struct Street {
    straße: i32,
}

#[test]
fn unicode_names_are_cased_in_full() {
    let ty = composite("Street", &[("STRASSE", Type::INT4)]);
    assert!(<Street as ToSql>::accepts(&ty));
    assert!(<Street as FromSql>::accepts(&ty));
    let bytes = [0, 0, 0, 1, 0, 0, 0, 23, 0, 0, 0, 4, 0, 0, 0, 8];
    assert_eq!(write(&Street { straße: 8 }, &ty).unwrap().1, bytes);
    assert_eq!(Street::from_sql(&ty, &bytes).unwrap(), Street { straße: 8 });
}

/// Composites nest: a field's type is asked, through its own `accepts`, about its attribute.
#[derive(Debug, PartialEq, ToSql, FromSql)]
#[tarvel(name = "segment")]
struct Segment {
    from: Point,
    to: Option<Point>,
}

#[test]
fn nested_composites() {
    let point = composite("Point", &[("x", Type::INT4), ("y", Type::INT4)]);
    let ty = composite("segment", &[("from", point.clone()), ("to", point.clone())]);
    assert!(<Segment as ToSql>::accepts(&ty));
    assert!(<Segment as FromSql>::accepts(&ty));
    let wrong = composite("Point", &[("x", Type::INT4), ("z", Type::INT4)]);
    assert!(!<Segment as FromSql>::accepts(&composite(
        "segment",
        &[("from", point.clone()), ("to", wrong)]
    )));

    let value = Segment {
        from: Point { x: 1, y: 2 },
        to: None,
    };
    let inner = record(&[
        entry(23, Some(&[0, 0, 0, 1])),
        entry(23, Some(&[0, 0, 0, 2])),
    ]);
    let expected = record(&[entry(90000, Some(&inner)), entry(90000, None)]);
    assert_eq!(write(&value, &ty).unwrap().1, expected);
    assert_eq!(Segment::from_sql(&ty, &expected).unwrap(), value);
}

// `Probe`'s two traits accept different database types, and its bytes name the type it was
// handed: the composite asks each field through the trait being implemented, and hands each
// field its attribute's own type.
#[derive(Debug, PartialEq, ToSql, FromSql)]
struct Probed {
    p: Probe,
}

#[test]
fn composite_acceptance_follows_the_trait_being_implemented() {
    let text = composite("Probed", &[("p", Type::TEXT)]);
    let varchar = composite("Probed", &[("p", Type::VARCHAR)]);
    assert!(<Probed as ToSql>::accepts(&text));
    assert!(!<Probed as ToSql>::accepts(&varchar));
    assert!(!<Probed as FromSql>::accepts(&text));
    assert!(<Probed as FromSql>::accepts(&varchar));

    assert_eq!(
        write(
            &Probed {
                p: Probe(String::new())
            },
            &text
        )
        .unwrap()
        .1,
        record(&[entry(25, Some(b"text"))])
    );
    assert_eq!(
        Probed::from_sql(&varchar, &record(&[entry(1043, Some(b"v"))])).unwrap(),
        Probed {
            p: Probe("varchar:v".into())
        }
    );
}
