//! The runtime conversions: wire bytes, acceptance, NULL handling, error paths, and the
//! derived conversions at run time.

use std::collections::HashSet;
use std::fmt::Debug;
use std::str::Utf8Error;

mod common;

use tarvel_types::private::{read_be_i32, read_value};
use tarvel_types::{
    from_sql_checked, BytesMut, Field, FromSql, FromSqlOwned, IsNull, Kind, ToSql, Type, WasNull,
    WireError, WrongType,
};

use common::{custom, write, BoxError};

fn wire_error(err: &BoxError) -> &WireError {
    err.downcast_ref::<WireError>()
        .unwrap_or_else(|| panic!("not a wire error: {err}"))
}

const BUILT_INS: [(Type, u32, &str); 14] = [
    (Type::BOOL, 16, "bool"),
    (Type::BYTEA, 17, "bytea"),
    (Type::CHAR, 18, "char"),
    (Type::NAME, 19, "name"),
    (Type::INT8, 20, "int8"),
    (Type::INT2, 21, "int2"),
    (Type::INT4, 23, "int4"),
    (Type::TEXT, 25, "text"),
    (Type::OID, 26, "oid"),
    (Type::FLOAT4, 700, "float4"),
    (Type::FLOAT8, 701, "float8"),
    (Type::UNKNOWN, 705, "unknown"),
    (Type::BPCHAR, 1042, "bpchar"),
    (Type::VARCHAR, 1043, "varchar"),
];

const TEXT_TYPES: [Type; 5] = [
    Type::TEXT,
    Type::VARCHAR,
    Type::BPCHAR,
    Type::NAME,
    Type::UNKNOWN,
];

#[test]
fn built_in_types_carry_the_servers_oids() {
    let mut set = HashSet::new();
    for (ty, oid, name) in BUILT_INS {
        assert_eq!(
            (ty.oid(), ty.name(), ty.schema()),
            (oid, name, "pg_catalog")
        );
        // `unknown` is a pseudo-type on the server, like `void` and `record`.
        let kind = if oid == 705 {
            Kind::Pseudo
        } else {
            Kind::Simple
        };
        assert_eq!(ty.kind(), &kind);
        assert_eq!(Type::from_oid(oid), Some(ty.clone()));
        set.insert(ty);
    }
    // A description built at run time equals (and hashes like) the constant.
    let int4 = Type::new("int4".into(), 23, Kind::Simple, "pg_catalog".into());
    assert!(set.contains(&int4));
    assert_eq!(Type::from_oid(0), None);
    assert_eq!(Type::from_oid(1700), Some(Type::NUMERIC));
    assert_eq!(Type::from_oid(16384), None);
}

#[test]
fn custom_types_keep_their_description() {
    let attrs = vec![Field::new("x".into(), Type::INT4)];
    let point = Type::new("point2".into(), 7, Kind::Composite(attrs), "geo".into());
    assert_eq!(
        (point.name(), point.oid(), point.schema()),
        ("point2", 7, "geo")
    );
    let Kind::Composite(fields) = point.kind() else {
        panic!("{point:?}")
    };
    assert_eq!((fields[0].name(), fields[0].type_()), ("x", &Type::INT4));
    assert_eq!(point.clone(), point);
    let other_kind = Type::new("point2".into(), 7, Kind::Pseudo, "geo".into());
    assert_ne!(point, other_kind);
}

#[test]
fn built_ins_write_exact_bytes_through_dyn_to_sql() {
    let text = String::from("héllo");
    let bytes = vec![0u8, 0xff];
    let cases: &[(&dyn ToSql, Type, &[u8])] = &[
        (&true, Type::BOOL, &[1]),
        (&false, Type::BOOL, &[0]),
        (&-2i8, Type::CHAR, &[0xfe]),
        (&0x0102i16, Type::INT2, &[1, 2]),
        (&-2i32, Type::INT4, &[0xff, 0xff, 0xff, 0xfe]),
        (
            &0x0102_0304_0506_0708i64,
            Type::INT8,
            &[1, 2, 3, 4, 5, 6, 7, 8],
        ),
        (&0xdead_beefu32, Type::OID, &[0xde, 0xad, 0xbe, 0xef]),
        (&1.5f32, Type::FLOAT4, &[0x3f, 0xc0, 0, 0]),
        (&-2.0f64, Type::FLOAT8, &[0xc0, 0, 0, 0, 0, 0, 0, 0]),
        (&"héllo", Type::TEXT, "héllo".as_bytes()),
        (&text, Type::VARCHAR, "héllo".as_bytes()),
        (&"", Type::BPCHAR, b""),
        (&&b"\x00\xff"[..], Type::BYTEA, &[0, 0xff]),
        (&bytes, Type::BYTEA, &[0, 0xff]),
        (&Some(7i16), Type::INT2, &[0, 7]),
        (&&&7i16, Type::INT2, &[0, 7]),
        (&Box::new(7i16), Type::INT2, &[0, 7]),
    ];
    for (value, ty, expected) in cases {
        assert_eq!(
            write(*value, ty).unwrap(),
            (IsNull::No, expected.to_vec()),
            "{ty:?}"
        );
    }
}

#[test]
fn none_is_written_as_null() {
    let cases: &[(&dyn ToSql, Type)] = &[
        (&None::<i32>, Type::INT4),
        (&None::<String>, Type::TEXT),
        (&Some(None::<bool>), Type::BOOL),
        (&&None::<&[u8]>, Type::BYTEA),
    ];
    for (value, ty) in cases {
        assert_eq!(write(*value, ty).unwrap(), (IsNull::Yes, vec![]), "{ty:?}");
    }
}

fn round_trip<T: ToSql + FromSqlOwned + PartialEq + Debug>(value: T, ty: &Type) {
    let mut out = BytesMut::new();
    assert_eq!(value.to_sql_checked(ty, &mut out).unwrap(), IsNull::No);
    assert_eq!(T::from_sql(ty, &out).unwrap(), value, "{ty:?}");
    assert_eq!(
        from_sql_checked::<T>(ty, Some(&out)).unwrap(),
        value,
        "{ty:?}"
    );
}

#[test]
fn values_survive_a_round_trip() {
    round_trip(true, &Type::BOOL);
    round_trip(false, &Type::BOOL);
    round_trip(i8::MIN, &Type::CHAR);
    round_trip(i16::MIN, &Type::INT2);
    round_trip(i32::MAX, &Type::INT4);
    round_trip(i64::MIN, &Type::INT8);
    round_trip(u32::MAX, &Type::OID);
    round_trip(f32::NEG_INFINITY, &Type::FLOAT4);
    round_trip(f64::MIN_POSITIVE, &Type::FLOAT8);
    round_trip(Some(-5i64), &Type::INT8);
    round_trip((0..=255).collect::<Vec<u8>>(), &Type::BYTEA);
    round_trip(Vec::<u8>::new(), &Type::BYTEA);
    for ty in TEXT_TYPES {
        round_trip(String::from("ünïcode ✓"), &ty);
        round_trip(String::new(), &ty);
    }
    let nan = f64::from_sql(&Type::FLOAT8, &f64::NAN.to_be_bytes()).unwrap();
    assert!(nan.is_nan());
}

#[test]
fn borrowed_reads_point_into_the_buffer() {
    let raw = b"abc";
    assert_eq!(
        <&str>::from_sql(&Type::TEXT, raw).unwrap().as_ptr(),
        raw.as_ptr()
    );
    assert_eq!(
        <&[u8]>::from_sql(&Type::BYTEA, raw).unwrap().as_ptr(),
        raw.as_ptr()
    );
}

type Accepts = fn(&Type) -> bool;

/// `(Rust type, its ToSql::accepts, its FromSql::accepts where it has one)`.
macro_rules! accepts {
    ($t:ty) => {
        (
            stringify!($t),
            <$t as ToSql>::accepts as Accepts,
            Some(<$t as FromSql>::accepts as Accepts),
        )
    };
    ($t:ty, write only) => {
        (stringify!($t), <$t as ToSql>::accepts as Accepts, None)
    };
}

#[test]
fn each_rust_type_accepts_exactly_its_database_types() {
    let cases: Vec<(_, &[Type])> = vec![
        (accepts!(bool), &[Type::BOOL]),
        (accepts!(i8), &[Type::CHAR]),
        (accepts!(i16), &[Type::INT2]),
        (accepts!(i32), &[Type::INT4]),
        (accepts!(i64), &[Type::INT8]),
        (accepts!(u32), &[Type::OID]),
        (accepts!(f32), &[Type::FLOAT4]),
        (accepts!(f64), &[Type::FLOAT8]),
        (accepts!(&str), &TEXT_TYPES),
        (accepts!(String), &TEXT_TYPES),
        (accepts!(&[u8]), &[Type::BYTEA]),
        (accepts!(Vec<u8>), &[Type::BYTEA]),
        (accepts!(Option<i32>), &[Type::INT4]),
        (accepts!(Option<&str>), &TEXT_TYPES),
        (accepts!(&i64, write only), &[Type::INT8]),
        (accepts!(Box<String>, write only), &TEXT_TYPES),
    ];
    // Besides the built-ins: a type named like a built-in under another oid, an enum
    // and a domain over int4 (which no built-in accepts).
    let mut candidates: Vec<Type> = BUILT_INS.iter().map(|(ty, _, _)| ty.clone()).collect();
    candidates.push(custom("int4", Kind::Simple));
    candidates.push(custom("mood", Kind::Enum(vec!["ok".into()])));
    candidates.push(custom("score", Kind::Domain(Type::INT4)));
    for ((rust, to_accepts, from_accepts), accepted) in cases {
        for ty in &candidates {
            let expected = accepted.contains(ty);
            assert_eq!(to_accepts(ty), expected, "ToSql for {rust}: {ty:?}");
            if let Some(from_accepts) = from_accepts {
                assert_eq!(from_accepts(ty), expected, "FromSql for {rust}: {ty:?}");
            }
        }
    }
}

#[test]
fn checked_writes_refuse_other_types_naming_both() {
    use std::any::type_name;
    let cases: &[(&dyn ToSql, Type, &str)] = &[
        (&5i32, Type::TEXT, type_name::<i32>()),
        (&"x", Type::INT4, type_name::<&str>()),
        (&Some(1.5f64), Type::FLOAT4, type_name::<Option<f64>>()),
        (&vec![1u8], Type::TEXT, type_name::<Vec<u8>>()),
        // References and boxes hand the check to the value they hold.
        (&&7i16, Type::INT4, type_name::<i16>()),
        (&Box::new(true), Type::BYTEA, type_name::<bool>()),
    ];
    for (value, ty, rust) in cases {
        let mut out = BytesMut::new();
        let err = value.to_sql_checked(ty, &mut out).unwrap_err();
        assert!(out.is_empty(), "nothing is written for a refused type");
        let wrong = err.downcast_ref::<WrongType>().expect("a WrongType error");
        assert_eq!((wrong.rust_type(), wrong.db_type()), (*rust, ty));
        assert_eq!(
            err.to_string(),
            format!(
                "cannot convert between the Rust type `{rust}` and the database type `{}`",
                ty.name()
            )
        );
    }
    let err = from_sql_checked::<i32>(&Type::INT8, Some(&[0; 8])).unwrap_err();
    assert!(err.is::<WrongType>(), "{err}");
}

#[test]
fn null_reads_give_none_or_was_null() {
    assert_eq!(
        Option::<i32>::from_sql_nullable(&Type::INT4, None).unwrap(),
        None
    );
    assert_eq!(
        Option::<i32>::from_sql_nullable(&Type::INT4, Some(&[0, 0, 0, 9])).unwrap(),
        Some(9)
    );
    assert_eq!(Option::<&str>::from_sql_null(&Type::TEXT).unwrap(), None);
    for err in [
        i32::from_sql_nullable(&Type::INT4, None).unwrap_err(),
        String::from_sql_null(&Type::TEXT).unwrap_err(),
        from_sql_checked::<bool>(&Type::BOOL, None).unwrap_err(),
    ] {
        assert!(err.is::<WasNull>(), "{err}");
        assert_eq!(
            err.to_string(),
            "a NULL value was found where a non-null value was expected"
        );
    }
}

#[test]
fn fixed_width_reads_refuse_other_sizes() {
    let cases: Vec<(Result<(), BoxError>, usize, usize)> = vec![
        (bool::from_sql(&Type::BOOL, &[]).map(drop), 1, 0),
        (bool::from_sql(&Type::BOOL, &[1, 0]).map(drop), 1, 2),
        (i8::from_sql(&Type::CHAR, &[1, 2]).map(drop), 1, 2),
        (i16::from_sql(&Type::INT2, &[1]).map(drop), 2, 1),
        (i32::from_sql(&Type::INT4, &[1, 2, 3]).map(drop), 4, 3),
        (i32::from_sql(&Type::INT4, &[1, 2, 3, 4, 5]).map(drop), 4, 5),
        (i64::from_sql(&Type::INT8, &[0; 7]).map(drop), 8, 7),
        (u32::from_sql(&Type::OID, &[0; 8]).map(drop), 4, 8),
        (f32::from_sql(&Type::FLOAT4, &[0; 2]).map(drop), 4, 2),
        (f64::from_sql(&Type::FLOAT8, &[0; 4]).map(drop), 8, 4),
        (
            Option::<i16>::from_sql(&Type::INT2, &[0; 3]).map(drop),
            2,
            3,
        ),
    ];
    for (result, expected, actual) in cases {
        let err = result.unwrap_err();
        assert_eq!(
            wire_error(&err),
            &WireError::InvalidSize { expected, actual }
        );
    }
    let err = i32::from_sql(&Type::INT4, &[1, 2, 3]).unwrap_err();
    assert_eq!(
        err.to_string(),
        "invalid buffer size: expected 4 bytes, got 3"
    );
}

#[test]
fn text_reads_refuse_invalid_utf8() {
    let cases: [&[u8]; 4] = [&[0xff], b"ab\xc3", &[0xed, 0xa0, 0x80], b"\xc0\xaf"];
    for raw in cases {
        assert!(
            <&str>::from_sql(&Type::TEXT, raw)
                .unwrap_err()
                .is::<Utf8Error>(),
            "{raw:?}"
        );
        assert!(
            String::from_sql(&Type::VARCHAR, raw)
                .unwrap_err()
                .is::<Utf8Error>(),
            "{raw:?}"
        );
    }
}

#[test]
fn read_be_i32_reads_the_front_and_advances() {
    let bytes = [0xff, 0xff, 0xff, 0xfe, 0, 0, 1, 0, 9];
    let mut buf = &bytes[..];
    assert_eq!(read_be_i32(&mut buf).unwrap(), -2);
    assert_eq!(read_be_i32(&mut buf).unwrap(), 256);
    assert_eq!(buf, [9]);
    for len in 0..4 {
        let short = [0u8; 3];
        let mut buf = &short[..len];
        let err = read_be_i32(&mut buf).unwrap_err();
        let expected = WireError::UnexpectedEnd {
            needed: 4,
            remaining: len,
        };
        assert_eq!(wire_error(&err), &expected);
        assert_eq!(buf.len(), len, "a failed read leaves the buffer as it was");
    }
}

#[test]
fn read_value_takes_one_length_prefixed_value() {
    fn end(needed: usize, remaining: usize) -> Result<Option<i32>, WireError> {
        Err(WireError::UnexpectedEnd { needed, remaining })
    }
    fn bad(err: WireError) -> Result<Option<i32>, WireError> {
        Err(err)
    }
    // Each successful read leaves the trailing byte 7.
    let cases: Vec<(&[u8], _)> = vec![
        (&[0, 0, 0, 4, 0, 0, 0, 42, 7], Ok(Some(42))),
        (&[0xff, 0xff, 0xff, 0xff, 7], Ok(None)),
        (
            &[0xff, 0xff, 0xff, 0xfe, 7],
            bad(WireError::InvalidLength(-2)),
        ),
        (&[0x80, 0, 0, 0], bad(WireError::InvalidLength(i32::MIN))),
        (&[0, 0, 0, 5, 1, 2, 3, 4], end(5, 4)),
        (&[0, 0, 0, 4, 1, 2, 3], end(4, 3)),
        (&[0x7f, 0xff, 0xff, 0xff], end(i32::MAX as usize, 0)),
        (&[0, 0, 0], end(4, 3)),
        (
            &[0, 0, 0, 2, 0, 1],
            bad(WireError::InvalidSize {
                expected: 4,
                actual: 2,
            }),
        ),
    ];
    for (bytes, expected) in cases {
        let mut buf = bytes;
        let got = read_value::<Option<i32>>(&Type::INT4, &mut buf);
        match (got, &expected) {
            (Ok(value), Ok(expected)) => {
                assert_eq!(value, *expected, "{bytes:?}");
                assert_eq!(buf, [7], "{bytes:?}");
            }
            (Err(err), Err(expected)) => {
                assert_eq!(wire_error(&err), expected, "{bytes:?}");
                assert_eq!(buf, bytes, "a failed read leaves the buffer as it was");
            }
            (got, expected) => panic!("{bytes:?}: got {got:?}, expected {expected:?}"),
        }
        // A plain `i32` reads through its own fast path, whose errors are the same
        // (NULL, which it cannot hold, aside).
        let mut buf = bytes;
        let got = read_value::<i32>(&Type::INT4, &mut buf);
        match (got, expected) {
            (Ok(value), Ok(Some(expected))) => {
                assert_eq!(value, expected, "{bytes:?}");
                assert_eq!(buf, [7], "{bytes:?}");
            }
            (Err(err), Ok(None)) => {
                assert!(err.is::<WasNull>(), "{bytes:?}: {err}");
                assert_eq!(buf, bytes, "a failed read leaves the buffer as it was");
            }
            (Err(err), Err(expected)) => {
                assert_eq!(wire_error(&err), &expected, "{bytes:?}");
                assert_eq!(buf, bytes, "a failed read leaves the buffer as it was");
            }
            (got, expected) => panic!("{bytes:?}: got {got:?} as i32, expected {expected:?}"),
        }
    }

    // NULL into a type that cannot hold it; borrowed values come from the buffer itself.
    let mut buf = &[0xff, 0xff, 0xff, 0xff][..];
    assert!(read_value::<i32>(&Type::INT4, &mut buf)
        .unwrap_err()
        .is::<WasNull>());
    let bytes = [0, 0, 0, 2, b'h', b'i', 0xff, 0xff, 0xff, 0xff];
    let mut buf = &bytes[..];
    let hi: &str = read_value(&Type::TEXT, &mut buf).unwrap();
    let null: Option<&str> = read_value(&Type::TEXT, &mut buf).unwrap();
    assert_eq!(
        (hi, hi.as_ptr(), null, buf.len()),
        ("hi", bytes[4..].as_ptr(), None, 0)
    );
}

/// The derived conversions of a generic composite, an enum, a domain and a transparent wrapper,
/// at run time: the bytes they write and read and the types they accept. (What the derives emit,
/// token for token, is in the golden files of `tarvel-derive/tests/golden`, which the crate
/// `tests/golden-2018` type-checks against this library.)
#[cfg(feature = "derive")]
mod derived {
    use super::common::{assert_accepts, assert_accepts_each, composite, enum_type};
    use super::*;

    mod items {
        // Items named like the library's and the prelude's: the emitted code and
        // `to_sql_checked!` name everything by full path, so none of these may be picked up.
        #[allow(dead_code)]
        struct Type;
        #[allow(dead_code)]
        struct IsNull;
        #[allow(dead_code)]
        struct BytesMut;
        #[allow(dead_code)]
        struct Kind;
        #[allow(dead_code)]
        type Result = ();

        #[derive(Debug, PartialEq, tarvel_types::ToSql, tarvel_types::FromSql)]
        #[tarvel(name = "pair")]
        pub struct Pair<T> {
            pub left: T,
            pub label: String,
        }

        #[derive(Debug, PartialEq, tarvel_types::ToSql, tarvel_types::FromSql)]
        #[tarvel(name = "mood", rename_all = "snake_case")]
        pub enum Mood {
            Happy,
            VerySad,
        }

        #[derive(Debug, PartialEq, tarvel_types::ToSql, tarvel_types::FromSql)]
        #[tarvel(name = "score")]
        pub struct Score(pub i32);

        #[derive(tarvel_types::ToSql)]
        #[tarvel(transparent)]
        pub struct Label(pub String);
    }

    use items::{Label, Mood, Pair, Score};

    #[test]
    fn derived_composite_travels_in_the_database_order() {
        let ty = composite("pair", &[("label", Type::TEXT), ("left", Type::INT4)]);
        let pair = Pair {
            left: 7i32,
            label: "hi".to_string(),
        };
        let (is_null, bytes) = write(&pair, &ty).unwrap();
        #[rustfmt::skip]
        let expected = [
            0, 0, 0, 2,
            0, 0, 0, 25, 0, 0, 0, 2, b'h', b'i',
            0, 0, 0, 23, 0, 0, 0, 4, 0, 0, 0, 7,
        ];
        assert_eq!((is_null, &bytes[..]), (IsNull::No, &expected[..]));
        assert_eq!(
            from_sql_checked::<Pair<i32>>(&ty, Some(&bytes)).unwrap(),
            pair
        );

        // Trailing bytes are ignored.
        let mut longer = bytes.clone();
        longer.push(0xaa);
        assert_eq!(Pair::<i32>::from_sql(&ty, &longer).unwrap(), pair);

        // A NULL attribute is written with the length -1 and read back as None.
        let pair = Pair {
            left: None::<i32>,
            label: String::new(),
        };
        let (_, bytes) = write(&pair, &ty).unwrap();
        assert_eq!(
            bytes,
            [0, 0, 0, 2, 0, 0, 0, 25, 0, 0, 0, 0, 0, 0, 0, 23, 0xff, 0xff, 0xff, 0xff]
        );
        assert_eq!(Pair::<Option<i32>>::from_sql(&ty, &bytes).unwrap(), pair);
    }

    #[test]
    fn derived_composite_reports_malformed_bytes() {
        let ty = composite("pair", &[("left", Type::INT4), ("label", Type::TEXT)]);
        let (_, bytes) = write(
            &Pair {
                left: 1i32,
                label: "x".into(),
            },
            &ty,
        )
        .unwrap();
        let message = |raw: &[u8]| Pair::<i32>::from_sql(&ty, raw).unwrap_err().to_string();
        assert_eq!(message(&[0, 0, 0, 3]), "invalid field count: 3 vs 2");
        assert_eq!(
            message(&[0xff, 0xff, 0xff, 0xff]),
            "invalid field count: -1 vs 2"
        );
        assert_eq!(message(&[0, 0, 0, 2, 0, 0, 0, 25]), "unexpected OID");
        // Every truncation of a valid value is an error, never a panic.
        for len in 0..bytes.len() {
            assert!(
                Pair::<i32>::from_sql(&ty, &bytes[..len]).is_err(),
                "{len} bytes"
            );
        }
    }

    #[test]
    fn derived_composite_acceptance() {
        let cases = [
            (
                composite("pair", &[("left", Type::INT4), ("label", Type::TEXT)]),
                true,
            ),
            (
                composite("pair", &[("label", Type::VARCHAR), ("left", Type::INT4)]),
                true,
            ),
            (
                composite("pair", &[("left", Type::INT8), ("label", Type::TEXT)]),
                false,
            ),
            (
                composite("pair", &[("left", Type::INT4), ("lable", Type::TEXT)]),
                false,
            ),
            (composite("pair", &[("left", Type::INT4)]), false),
            (
                composite(
                    "pair",
                    &[
                        ("left", Type::INT4),
                        ("label", Type::TEXT),
                        ("x", Type::INT4),
                    ],
                ),
                false,
            ),
            (
                composite("Pair", &[("left", Type::INT4), ("label", Type::TEXT)]),
                false,
            ),
            (custom("pair", Kind::Simple), false),
        ];
        assert_accepts::<Pair<i32>>(&cases);
    }

    #[test]
    fn derived_enum_travels_as_its_label() {
        let cases = [
            (enum_type("mood", &["happy", "very_sad"]), true),
            (enum_type("mood", &["very_sad", "happy"]), true),
            (enum_type("mood", &["happy"]), false),
            (enum_type("mood", &["happy", "very_sad", "meh"]), false),
            (enum_type("mood", &["happy", "Very_Sad"]), false),
            (enum_type("Mood", &["happy", "very_sad"]), false),
            (custom("mood", Kind::Simple), false),
        ];
        assert_accepts::<Mood>(&cases);
        let ty = &cases[0].0;
        assert_eq!(
            write(&Mood::VerySad, ty).unwrap(),
            (IsNull::No, b"very_sad".to_vec())
        );
        assert_eq!(Mood::from_sql(ty, b"happy").unwrap(), Mood::Happy);
        assert_eq!(
            Mood::from_sql(ty, b"Happy").unwrap_err().to_string(),
            "invalid variant `Happy`"
        );
        assert!(Mood::from_sql(ty, &[0xff]).unwrap_err().is::<Utf8Error>());
    }

    #[test]
    fn derived_domain_and_transparent_wrappers() {
        let score = custom("score", Kind::Domain(Type::INT4));
        let cases = [
            (score.clone(), true, true),
            (custom("score", Kind::Domain(Type::INT8)), false, false),
            (custom("points", Kind::Domain(Type::INT4)), false, false),
            (Type::INT4, false, true),
        ];
        assert_accepts_each::<Score>(&cases);
        assert_eq!(
            write(&Score(-1), &score).unwrap(),
            (IsNull::No, vec![0xff; 4])
        );
        assert_eq!(Score::from_sql(&score, &[0, 0, 1, 0]).unwrap(), Score(256));

        assert_eq!(
            write(&Label("ok".into()), &Type::NAME).unwrap(),
            (IsNull::No, b"ok".to_vec())
        );
        let err = write(&Label("ok".into()), &Type::INT4).unwrap_err();
        assert!(err.to_string().contains("Label"), "{err}");
    }
}

#[test]
fn deep_descriptions_built_by_hand_drop_and_print_on_a_small_stack() {
    // Far deeper than any recursion fits in 256 KiB; the catalog builds none deeper than 100.
    let worker = std::thread::Builder::new().stack_size(256 * 1024);
    let printed = worker
        .spawn(|| {
            let mut ty = Type::INT4;
            for i in 0..200_000u32 {
                let kind = match i % 3 {
                    0 => Kind::Domain(ty),
                    1 => Kind::Array(ty),
                    _ => Kind::Composite(vec![Field::new("f".into(), ty)]),
                };
                ty = Type::new(format!("t{i}"), 100_000 + i, kind, "public".into());
            }
            let shared = ty.clone();
            let printed = format!("{ty:?}");
            // Over a composite that no checked conversion takes, the refusal finds it.
            let twice = Kind::Composite(vec![
                Field::new("a".into(), Type::INT4),
                Field::new("a".into(), Type::INT4),
            ]);
            let mut bad = Type::new("twice".into(), 99_999, twice, "public".into());
            for i in 0..200_000u32 {
                bad = Type::new(
                    format!("b{i}"),
                    400_000 + i,
                    Kind::Domain(bad),
                    "public".into(),
                );
            }
            let err = from_sql_checked::<Option<i32>>(&bad, None).unwrap_err();
            assert!(
                err.to_string()
                    .contains("`twice` has more than one attribute"),
                "{err}"
            );
            drop(bad);
            drop(ty);
            // The other owner still holds the whole chain.
            assert_eq!(shared.name(), "t199999");
            drop(shared);
            printed
        })
        .unwrap()
        .join()
        .expect("dropping and printing need no deep stack");
    // The first 100 levels are printed in full, the rest left out.
    assert!(printed.starts_with("Type { name: \"t199999\", oid: 299999, kind: "));
    assert_eq!(
        printed.matches("Type { name: ").count(),
        101,
        "{printed:.300}"
    );
    assert!(printed.contains("Type { name: \"t199899\", oid: 299899, .. }"));
    assert!(printed.len() < 20_000);

    // A shallow type prints as it always did.
    let mood = custom("mood", Kind::Enum(vec!["happy".into()]));
    assert_eq!(
        format!("{:?}", custom("_mood", Kind::Array(mood))),
        "Type { name: \"_mood\", oid: 90000, kind: Array(Type { name: \"mood\", oid: 90000, \
         kind: Enum([\"happy\"]), schema: \"public\" }), schema: \"public\" }"
    );
}

#[test]
fn std_forms_convert_as_what_they_hold() {
    use std::borrow::Cow;
    use std::rc::Rc;
    use std::sync::Arc;

    // Text and byte-string owners: the same bytes and acceptance as `&str` and `&[u8]`.
    let text: [(Box<dyn ToSql>, &[u8]); 4] = [
        (Box::new(Box::<str>::from("é")), "é".as_bytes()),
        (Box::new(Cow::<str>::Borrowed("a")), b"a"),
        (Box::new(Arc::<str>::from("b")), b"b"),
        (Box::new(Rc::<str>::from("")), b""),
    ];
    for (value, bytes) in &text {
        assert_eq!(write(&**value, &Type::VARCHAR).unwrap().1, *bytes);
        assert!(write(&**value, &Type::BYTEA).is_err());
    }
    let bytes: [(Box<dyn ToSql>, &[u8]); 3] = [
        (Box::new(Box::<[u8]>::from(&[1u8, 2][..])), &[1, 2]),
        (Box::new(Cow::<[u8]>::Owned(vec![3])), &[3]),
        (Box::new([4u8, 5]), &[4, 5]),
    ];
    for (value, raw) in &bytes {
        assert_eq!(write(&**value, &Type::BYTEA).unwrap().1, *raw);
        assert!(write(&**value, &Type::TEXT).is_err());
    }
    assert_eq!(&*Box::<str>::from_sql(&Type::TEXT, b"x").unwrap(), "x");
    assert_eq!(&*Arc::<str>::from_sql(&Type::NAME, b"x").unwrap(), "x");
    assert_eq!(&*Rc::<str>::from_sql(&Type::BPCHAR, b"x").unwrap(), "x");
    assert!(Box::<str>::from_sql(&Type::TEXT, &[0xff]).is_err());
    let raw = b"yz".to_vec();
    assert!(matches!(
        Cow::<str>::from_sql(&Type::TEXT, &raw).unwrap(),
        Cow::Borrowed("yz")
    ));
    assert!(matches!(
        Cow::<[u8]>::from_sql(&Type::BYTEA, &raw).unwrap(),
        Cow::Borrowed(b"yz")
    ));
    assert_eq!(&*Box::<[u8]>::from_sql(&Type::BYTEA, &raw).unwrap(), b"yz");
    assert!(!<Cow<str> as FromSql>::accepts(&Type::BYTEA));
    assert!(!<Box<[u8]> as FromSql>::accepts(&Type::TEXT));

    // Pointers to a value convert as the value, in arrays too, NULL included.
    round_trip(Box::new(7i32), &Type::INT4);
    round_trip(Arc::new(String::from("s")), &Type::TEXT);
    round_trip(Rc::new(vec![1i64, 2]), &Type::INT8_ARRAY);
    round_trip(vec![Box::new(1i16), Box::new(2)], &Type::INT2_ARRAY);
    round_trip(
        vec![Arc::new(vec![1i32]), Arc::new(vec![2])],
        &Type::INT4_ARRAY,
    );
    round_trip(
        Box::new(vec![Some(Rc::new(1.5f64)), None]),
        &Type::FLOAT8_ARRAY,
    );
    round_trip(Box::new(vec![1u8, 2]), &Type::BYTEA);
    round_trip(vec![Box::new(vec![1u8, 2])], &Type::BYTEA_ARRAY);
    assert_eq!(
        from_sql_checked::<Box<Option<i32>>>(&Type::INT4, None).unwrap(),
        Box::new(None)
    );
    assert!(from_sql_checked::<Box<i32>>(&Type::INT4, None)
        .unwrap_err()
        .is::<WasNull>());
    let err = Box::new(1i32)
        .to_sql_checked(&Type::TEXT, &mut BytesMut::new())
        .unwrap_err();
    assert!(err.to_string().contains("`i32`"), "{err}");
    // Only a `Vec` of `u8` itself is a byte string: one of boxed bytes is an array of `u8`,
    // which no type accepts.
    for ty in [
        Type::BYTEA,
        Type::BYTEA_ARRAY,
        Type::CHAR_ARRAY,
        Type::INT2_ARRAY,
    ] {
        assert!(!<Vec<Box<u8>> as ToSql>::accepts(&ty), "{ty:?}");
        assert!(!<Vec<Box<u8>> as FromSql>::accepts(&ty), "{ty:?}");
        assert!(!<Box<u8> as FromSql>::accepts(&ty), "{ty:?}");
    }
}
