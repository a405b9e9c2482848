//! Arrays: `Vec<T>` and `&[T]` in the server's binary array format, the built-in array
//! types, multi-dimensional arrays as nested `Vec`s, malformed input, and arrays of
//! derived types.

use std::fmt::Debug;

mod common;

use tarvel_types::{
    Array, BytesMut, FromSql, FromSqlOwned, IsNull, Kind, ToSql, Type, WasNull, WireError,
};

use common::{assert_accepts_each, custom, enum_type, write, BoxError};

/// The bytes of an array header: dimension count, has-null flag, element oid, then
/// `(length, lower bound)` per dimension.
fn header(flag: i32, oid: u32, dims: &[(i32, i32)]) -> Vec<u8> {
    let mut out = Vec::new();
    out.extend_from_slice(&(dims.len() as i32).to_be_bytes());
    out.extend_from_slice(&flag.to_be_bytes());
    out.extend_from_slice(&oid.to_be_bytes());
    for (len, lower) in dims {
        out.extend_from_slice(&len.to_be_bytes());
        out.extend_from_slice(&lower.to_be_bytes());
    }
    out
}

/// One length-prefixed element (`None`: NULL).
fn element(out: &mut Vec<u8>, bytes: Option<&[u8]>) {
    match bytes {
        Some(bytes) => {
            out.extend_from_slice(&(bytes.len() as i32).to_be_bytes());
            out.extend_from_slice(bytes);
        }
        None => out.extend_from_slice(&(-1i32).to_be_bytes()),
    }
}

/// A whole array of 4-byte integers.
fn int4s(flag: i32, dims: &[(i32, i32)], values: &[Option<i32>]) -> Vec<u8> {
    let mut out = header(flag, 23, dims);
    for v in values {
        element(&mut out, v.map(i32::to_be_bytes).as_ref().map(|b| &b[..]));
    }
    out
}

fn read<T: FromSqlOwned>(ty: &Type, raw: &[u8]) -> Result<T, BoxError> {
    tarvel_types::from_sql_checked(ty, Some(raw))
}

fn wire_error(err: BoxError) -> WireError {
    match err.downcast::<WireError>() {
        Ok(err) => *err,
        Err(err) => panic!("not a wire error: {err}"),
    }
}

#[test]
fn built_in_array_types_carry_the_servers_oids() {
    let cases = [
        (Type::BOOL_ARRAY, 1000, "_bool", Type::BOOL),
        (Type::BYTEA_ARRAY, 1001, "_bytea", Type::BYTEA),
        (Type::CHAR_ARRAY, 1002, "_char", Type::CHAR),
        (Type::NAME_ARRAY, 1003, "_name", Type::NAME),
        (Type::INT2_ARRAY, 1005, "_int2", Type::INT2),
        (Type::INT4_ARRAY, 1007, "_int4", Type::INT4),
        (Type::TEXT_ARRAY, 1009, "_text", Type::TEXT),
        (Type::BPCHAR_ARRAY, 1014, "_bpchar", Type::BPCHAR),
        (Type::VARCHAR_ARRAY, 1015, "_varchar", Type::VARCHAR),
        (Type::INT8_ARRAY, 1016, "_int8", Type::INT8),
        (Type::FLOAT4_ARRAY, 1021, "_float4", Type::FLOAT4),
        (Type::FLOAT8_ARRAY, 1022, "_float8", Type::FLOAT8),
        (Type::OID_ARRAY, 1028, "_oid", Type::OID),
    ];
    for (ty, oid, name, elem) in cases {
        assert_eq!(
            (ty.oid(), ty.name(), ty.schema()),
            (oid, name, "pg_catalog")
        );
        assert_eq!(ty.kind(), &Kind::Array(elem.clone()));
        assert_eq!(Type::from_oid(oid), Some(ty.clone()));
        // A description built at run time equals the constant.
        let built = Type::new(name.into(), oid, Kind::Array(elem), "pg_catalog".into());
        assert_eq!(built, ty);
    }
}

#[test]
fn arrays_are_written_byte_exact() {
    let text = ["a", "bc"];
    let text_bytes = {
        let mut out = header(0, 25, &[(2, 1)]);
        element(&mut out, Some(b"a"));
        element(&mut out, Some(b"bc"));
        out
    };
    let bytea_bytes = {
        let mut out = header(0, 17, &[(2, 1)]);
        element(&mut out, Some(&[1]));
        element(&mut out, Some(&[]));
        out
    };
    let six = [Some(1), Some(2), Some(3), Some(4), Some(5), Some(6)];
    let cases: Vec<(Box<dyn ToSql + '_>, Type, Vec<u8>)> = vec![
        (
            Box::new(vec![1i32, -2]),
            Type::INT4_ARRAY,
            int4s(0, &[(2, 1)], &[Some(1), Some(-2)]),
        ),
        (
            Box::new(Vec::<i32>::new()),
            Type::INT4_ARRAY,
            header(0, 23, &[]),
        ),
        // A NULL element sets the has-null flag.
        (
            Box::new(vec![None, Some(7i32)]),
            Type::INT4_ARRAY,
            int4s(1, &[(2, 1)], &[None, Some(7)]),
        ),
        (Box::new(&text[..]), Type::TEXT_ARRAY, text_bytes),
        // Row-major: the outer `Vec` is the first dimension.
        (
            Box::new(vec![vec![1i32, 2, 3], vec![4, 5, 6]]),
            Type::INT4_ARRAY,
            int4s(0, &[(2, 1), (3, 1)], &six),
        ),
        // Nested `Vec`s with no innermost element are the empty array.
        (
            Box::new(vec![Vec::<i32>::new(), Vec::new()]),
            Type::INT4_ARRAY,
            header(0, 23, &[]),
        ),
        // Byte strings stay `bytea`, and an array of them is `bytea[]`.
        (Box::new(vec![1u8, 2]), Type::BYTEA, vec![1, 2]),
        (Box::new(&[1u8, 2][..]), Type::BYTEA, vec![1, 2]),
        (
            Box::new(vec![vec![1u8], vec![]]),
            Type::BYTEA_ARRAY,
            bytea_bytes,
        ),
    ];
    for (value, ty, expected) in cases {
        assert_eq!(
            write(&*value, &ty).unwrap(),
            (IsNull::No, expected),
            "{ty:?}"
        );
    }
}

fn round_trip<T: ToSql + FromSqlOwned + PartialEq + Debug>(value: T, ty: &Type) {
    let (is_null, bytes) = write(&value, ty).unwrap();
    assert_eq!(is_null, IsNull::No);
    assert_eq!(read::<T>(ty, &bytes).unwrap(), value, "{ty:?}");
}

#[test]
fn arrays_survive_a_round_trip() {
    round_trip(vec![true, false], &Type::BOOL_ARRAY);
    round_trip(vec![i64::MIN, 0, i64::MAX], &Type::INT8_ARRAY);
    round_trip(vec![Some(1.5f64), None], &Type::FLOAT8_ARRAY);
    round_trip(vec![String::from("é"), String::new()], &Type::VARCHAR_ARRAY);
    round_trip(Vec::<String>::new(), &Type::TEXT_ARRAY);
    round_trip(
        vec![vec![Some(1i16), None], vec![None, Some(4)]],
        &Type::INT2_ARRAY,
    );
    round_trip(vec![vec![vec![7u32]]], &Type::OID_ARRAY);
    round_trip(vec![vec![0u8, 255], vec![]], &Type::BYTEA_ARRAY);
    round_trip(vec![0u8, 255], &Type::BYTEA);
}

#[test]
fn arrays_accept_arrays_of_accepted_elements() {
    let moods = custom("_mood", Kind::Array(enum_type("mood", &["happy"])));
    let nested = custom("_int4_array", Kind::Array(Type::INT4_ARRAY));
    // `(type, ToSql accepts, FromSql accepts)` for `Vec<i32>`.
    assert_accepts_each::<Vec<i32>>(&[
        (Type::INT4_ARRAY, true, true),
        (Type::INT8_ARRAY, false, false),
        (Type::INT4, false, false),
        (nested.clone(), false, false),
    ]);
    assert_accepts_each::<Vec<Vec<i32>>>(&[(Type::INT4_ARRAY, true, true), (nested, false, false)]);
    assert_accepts_each::<Vec<Option<String>>>(&[
        (Type::TEXT_ARRAY, true, true),
        (Type::VARCHAR_ARRAY, true, true),
        (Type::TEXT, false, false),
        (moods, false, false),
    ]);
    assert_accepts_each::<Vec<u8>>(&[
        (Type::BYTEA, true, true),
        (Type::BYTEA_ARRAY, false, false),
        (Type::CHAR_ARRAY, false, false),
    ]);
    assert_accepts_each::<Vec<Vec<u8>>>(&[
        (Type::BYTEA_ARRAY, true, true),
        (Type::BYTEA, false, false),
    ]);
    // `u8` alone is no database type.
    assert_accepts_each::<u8>(&[(Type::CHAR, false, false), (Type::BYTEA, false, false)]);
    assert!(<&[i32] as ToSql>::accepts(&Type::INT4_ARRAY));
    assert!(<&[u8] as ToSql>::accepts(&Type::BYTEA));
}

#[test]
fn reads_take_what_the_server_sends() {
    // Empty, NULL elements, lower bounds other than 1.
    assert_eq!(
        read::<Vec<i32>>(&Type::INT4_ARRAY, &header(0, 23, &[])).unwrap(),
        [0i32; 0]
    );
    let with_null = int4s(1, &[(3, 1)], &[Some(1), None, Some(3)]);
    assert_eq!(
        read::<Vec<Option<i32>>>(&Type::INT4_ARRAY, &with_null).unwrap(),
        [Some(1), None, Some(3)]
    );
    let err = read::<Vec<i32>>(&Type::INT4_ARRAY, &with_null).unwrap_err();
    assert!(err.is::<WasNull>(), "{err}");
    // The same with as many bytes as elements of the right width would take.
    let mut padded_null = int4s(1, &[(2, 1)], &[None, Some(3)]);
    padded_null.extend_from_slice(&[0; 4]);
    let err = read::<Vec<i32>>(&Type::INT4_ARRAY, &padded_null).unwrap_err();
    assert!(err.is::<WasNull>(), "{err}");
    let lower = int4s(0, &[(2, -5)], &[Some(1), Some(2)]);
    assert_eq!(read::<Vec<i32>>(&Type::INT4_ARRAY, &lower).unwrap(), [1, 2]);
    let lower2d = int4s(0, &[(1, 0), (2, 3)], &[Some(1), Some(2)]);
    assert_eq!(
        read::<Vec<Vec<i32>>>(&Type::INT4_ARRAY, &lower2d).unwrap(),
        [[1, 2]]
    );
    // The server never sends a dimension of length 0; if one comes, the array is empty,
    // as the server reads it, whatever its dimension count, and the other lengths are not
    // trusted.
    let zero = header(0, 23, &[(i32::MAX, 0), (0, 1)]);
    assert_eq!(
        read::<Vec<Vec<i32>>>(&Type::INT4_ARRAY, &zero).unwrap(),
        Vec::<Vec<i32>>::new()
    );
    let empty_2d = header(0, 23, &[(0, 1), (5, 1)]);
    assert_eq!(
        read::<Vec<i32>>(&Type::INT4_ARRAY, &empty_2d).unwrap(),
        [0i32; 0]
    );
    assert_eq!(
        read::<Vec<Vec<Vec<i32>>>>(&Type::INT4_ARRAY, &empty_2d).unwrap(),
        Vec::<Vec<Vec<i32>>>::new()
    );
    // The largest upper bound the server takes: lower bound plus length at `i32::MAX`.
    let top = int4s(0, &[(1, i32::MAX - 1)], &[Some(9)]);
    assert_eq!(read::<Vec<i32>>(&Type::INT4_ARRAY, &top).unwrap(), [9]);
}

#[test]
fn dimension_counts_must_match_the_nesting() {
    let two_d = int4s(0, &[(1, 1), (2, 1)], &[Some(1), Some(2)]);
    let one_d = int4s(0, &[(2, 1)], &[Some(1), Some(2)]);
    for (result, dimensions, holds) in [
        (read::<Vec<i32>>(&Type::INT4_ARRAY, &two_d).map(drop), 2, 1),
        (
            read::<Vec<Vec<i32>>>(&Type::INT4_ARRAY, &one_d).map(drop),
            1,
            2,
        ),
        (
            read::<Vec<Vec<Vec<i32>>>>(&Type::INT4_ARRAY, &two_d).map(drop),
            2,
            3,
        ),
    ] {
        let err = result.unwrap_err();
        assert!(err.to_string().contains("-dimensional array"), "{err}");
        assert_eq!(wire_error(err), WireError::ArrayRank { dimensions, holds });
    }
    // An empty array fits any nesting.
    let empty = header(0, 23, &[]);
    assert_eq!(
        read::<Vec<Vec<i32>>>(&Type::INT4_ARRAY, &empty).unwrap(),
        Vec::<Vec<i32>>::new()
    );
}

#[test]
fn malformed_arrays_are_errors() {
    let mut long_element = header(0, 23, &[(1, 1)]);
    long_element.extend_from_slice(&5i32.to_be_bytes());
    long_element.extend_from_slice(&[0; 4]);
    let mut short_int = header(0, 23, &[(1, 1)]);
    element(&mut short_int, Some(&[0, 1]));
    // As many bytes as two elements of the right width take, but the first is shorter.
    let mut short_first = header(0, 23, &[(2, 1)]);
    element(&mut short_first, Some(&[0, 1]));
    element(&mut short_first, Some(&[0, 0, 0, 5]));
    short_first.extend_from_slice(&[0, 0]);
    let mut trailing = int4s(0, &[(1, 1)], &[Some(1)]);
    trailing.push(0);
    let too_many = int4s(0, &[(2, 1)], &[Some(1)]);
    let cases: Vec<(&str, Vec<u8>, WireError)> = vec![
        (
            "no header",
            vec![0, 0, 0],
            WireError::UnexpectedEnd {
                needed: 4,
                remaining: 3,
            },
        ),
        (
            "header cut after the flags",
            header(0, 23, &[])[..8].to_vec(),
            WireError::UnexpectedEnd {
                needed: 4,
                remaining: 0,
            },
        ),
        (
            "negative dimension count",
            [(-1i32).to_be_bytes(), [0; 4], 23u32.to_be_bytes()].concat(),
            WireError::ArrayDimensions(-1),
        ),
        (
            "seven dimensions",
            header(0, 23, &[(1, 1); 7]),
            WireError::ArrayDimensions(7),
        ),
        ("flags 2", header(2, 23, &[]), WireError::ArrayFlags(2)),
        (
            "element oid of int8",
            header(0, 20, &[]),
            WireError::ArrayElementOid {
                expected: 23,
                actual: 20,
            },
        ),
        (
            "negative length",
            header(0, 23, &[(-1, 1)]),
            WireError::ArrayLength(-1),
        ),
        (
            "dimension cut after the length",
            header(0, 23, &[(1, 1)])[..16].to_vec(),
            WireError::UnexpectedEnd {
                needed: 4,
                remaining: 0,
            },
        ),
        (
            // Refused before anything is allocated for the elements.
            "count beyond the bytes",
            header(0, 23, &[(134_217_727, 1)]),
            WireError::UnexpectedEnd {
                needed: 134_217_727 * 4,
                remaining: 0,
            },
        ),
        // What the server refuses (its `MaxArraySize` and its bounds check).
        (
            "more elements than the server allows",
            header(0, 23, &[(134_217_728, 1)]),
            WireError::ArrayTooLarge,
        ),
        (
            "a product overflowing before a dimension of 0",
            header(0, 23, &[(65_536, 1), (65_536, 1), (0, 1)]),
            WireError::ArrayTooLarge,
        ),
        (
            "count overflowing usize",
            header(0, 23, &[(i32::MAX, 0); 3]),
            WireError::ArrayTooLarge,
        ),
        (
            "lower bound plus length above i32::MAX",
            header(0, 23, &[(2, i32::MAX - 1)]),
            WireError::ArrayBounds {
                length: 2,
                lower_bound: i32::MAX - 1,
            },
        ),
        (
            "lower bound plus length above i32::MAX, another length 0",
            header(0, 23, &[(1, 1), (1, i32::MAX), (0, 1)]),
            WireError::ArrayBounds {
                length: 1,
                lower_bound: i32::MAX,
            },
        ),
        (
            "fewer elements than the length",
            too_many,
            WireError::UnexpectedEnd {
                needed: 4,
                remaining: 0,
            },
        ),
        (
            "element longer than the bytes",
            long_element,
            WireError::UnexpectedEnd {
                needed: 5,
                remaining: 4,
            },
        ),
        (
            "element of the wrong width",
            short_int,
            WireError::InvalidSize {
                expected: 4,
                actual: 2,
            },
        ),
        (
            "element of the wrong width, the bytes long enough for all",
            short_first,
            WireError::InvalidSize {
                expected: 4,
                actual: 2,
            },
        ),
        (
            "bytes after the last element",
            trailing,
            WireError::TrailingBytes(1),
        ),
    ];
    for (what, raw, expected) in cases {
        let err = read::<Vec<i32>>(&Type::INT4_ARRAY, &raw).unwrap_err();
        assert_eq!(wire_error(err), expected, "{what}");
        // An `Array` reads the same header, and refuses the same.
        let err = read::<Array<i32>>(&Type::INT4_ARRAY, &raw).unwrap_err();
        assert_eq!(wire_error(err), expected, "{what}, as an Array");
    }
    let err = read::<Vec<i32>>(&Type::INT4_ARRAY, &header(0, 23, &[(134_217_728, 1)]));
    assert_eq!(
        err.unwrap_err().to_string(),
        "the array's dimensions hold more elements than the server allows (134217727)"
    );
}

#[test]
fn unchecked_conversions_refuse_a_type_that_is_no_array() {
    let mut out = BytesMut::new();
    let err = vec![1i32].to_sql(&Type::INT4, &mut out).unwrap_err();
    assert!(err.to_string().contains("not an array type"), "{err}");
    let err = <Vec<i32>>::from_sql(&Type::INT4, &int4s(0, &[], &[])).unwrap_err();
    assert!(err.to_string().contains("not an array type"), "{err}");
}

#[test]
fn unequal_or_too_deep_nestings_are_not_written() {
    let ragged = vec![vec![1i32], vec![1, 2]];
    let hidden_by_an_empty_row = vec![vec![], vec![1i32]];
    let deeper = vec![vec![vec![1i32]], vec![]];
    for value in [&ragged, &hidden_by_an_empty_row] {
        let err = write(value, &Type::INT4_ARRAY).unwrap_err();
        assert!(err.to_string().contains("differ in length"), "{err}");
    }
    let err = write(&deeper, &Type::INT4_ARRAY).unwrap_err();
    assert!(err.to_string().contains("differ in length"), "{err}");
    let seven = vec![vec![vec![vec![vec![vec![vec![1i32]]]]]]];
    let err = write(&seven, &Type::INT4_ARRAY).unwrap_err();
    assert!(err.to_string().contains("at most 6 dimensions"), "{err}");
}

/// A value whose `to_sql` takes back `n` bytes that are not its own.
struct Shrinks(usize);

impl ToSql for Shrinks {
    fn to_sql(&self, _: &Type, out: &mut BytesMut) -> Result<IsNull, BoxError> {
        out.truncate(out.len().saturating_sub(self.0));
        Ok(IsNull::No)
    }

    fn accepts(ty: &Type) -> bool {
        ty == &Type::INT4
    }

    tarvel_types::to_sql_checked!();
}

#[test]
fn an_element_that_shrinks_the_buffer_is_an_error() {
    // Into its own length prefix, all of it, and past the array's header.
    for n in [1, 4, 30] {
        let err = write(&vec![Shrinks(n)], &Type::INT4_ARRAY).unwrap_err();
        assert!(err.to_string().contains("removed bytes"), "{err}");
    }
}

/// Arrays of each derived shape, against array types made for them.
#[cfg(feature = "derive")]
mod derived {
    use tarvel_types::{FromSql, Kind, ToSql, Type};

    use super::{element, header, read, round_trip};
    use crate::common::{composite, custom, domain, enum_type, write};

    #[derive(ToSql, FromSql, Debug, PartialEq, Clone, Copy)]
    #[tarvel(name = "mood", rename_all = "snake_case")]
    enum Mood {
        Happy,
        VerySad,
    }

    #[derive(ToSql, FromSql, Debug, PartialEq)]
    #[tarvel(name = "person")]
    struct Person {
        name: String,
        mood: Option<Mood>,
    }

    #[derive(ToSql, FromSql, Debug, PartialEq)]
    #[tarvel(name = "email")]
    struct Email(String);

    #[derive(ToSql, FromSql, Debug, PartialEq)]
    #[tarvel(transparent)]
    struct Id(i64);

    fn array_of(elem: &Type) -> Type {
        custom(&format!("_{}", elem.name()), Kind::Array(elem.clone()))
    }

    #[test]
    fn arrays_of_derived_types() {
        let mood = enum_type("mood", &["happy", "very_sad"]);
        let moods = array_of(&mood);
        let mut expected = header(1, mood.oid(), &[(3, 1)]);
        element(&mut expected, Some(b"very_sad"));
        element(&mut expected, None);
        element(&mut expected, Some(b"happy"));
        let value = vec![Some(Mood::VerySad), None, Some(Mood::Happy)];
        assert_eq!(write(&value, &moods).unwrap().1, expected);
        round_trip(value, &moods);
        round_trip(vec![Mood::Happy], &moods);
        round_trip(vec![vec![Mood::Happy], vec![Mood::VerySad]], &moods);
        assert!(!<Vec<Mood> as ToSql>::accepts(&mood));
        assert!(!<Vec<Mood> as FromSql>::accepts(&Type::TEXT_ARRAY));

        let person = composite("person", &[("mood", mood.clone()), ("name", Type::TEXT)]);
        round_trip(
            vec![
                Person {
                    name: "Ann".into(),
                    mood: Some(Mood::Happy),
                },
                Person {
                    name: "Bo".into(),
                    mood: None,
                },
            ],
            &array_of(&person),
        );

        let email = domain("email", Type::TEXT);
        round_trip(vec![Email("a@b".into())], &array_of(&email));
        round_trip(vec![Id(1), Id(-1)], &Type::INT8_ARRAY);
        // Read as the server sends it.
        let raw = {
            let mut out = header(0, mood.oid(), &[(1, 0)]);
            element(&mut out, Some(b"happy"));
            out
        };
        assert_eq!(read::<Vec<Mood>>(&moods, &raw).unwrap(), [Mood::Happy]);
        let err = read::<Vec<Mood>>(&moods, &header(0, 25, &[])).unwrap_err();
        assert!(err.to_string().contains("element oid"), "{err}");
    }
}

#[test]
fn shaped_arrays_keep_dimensions_and_lower_bounds() {
    // `'[0:1][-1:1]={{1,2,3},{4,NULL,6}}'::int4[]`, as the server sends it.
    let values = [Some(1), Some(2), Some(3), Some(4), None, Some(6)];
    let bytes = int4s(1, &[(2, 0), (3, -1)], &values);
    let array = read::<Array<Option<i32>>>(&Type::INT4_ARRAY, &bytes).unwrap();
    assert_eq!(array.dims(), [2, 3]);
    assert_eq!(array.lower_bounds(), [0, -1]);
    assert_eq!(array.elements(), values);
    assert_eq!(array.get(&[1, -1]), Some(&Some(4)));
    assert_eq!(array.get(&[1, 0]), Some(&None));
    for outside in [&[2, -1][..], &[-1, 0], &[0, 2], &[0], &[i32::MIN, i32::MAX]] {
        assert_eq!(array.get(outside), None, "{outside:?}");
    }
    // Written back byte for byte, NULL flag included.
    assert_eq!(write(&array, &Type::INT4_ARRAY).unwrap().1, bytes);
    // A plain `Vec` of the same drops the bounds.
    let flat = int4s(0, &[(2, 5)], &[Some(1), Some(2)]);
    let array = read::<Array<i32>>(&Type::INT4_ARRAY, &flat).unwrap();
    assert_eq!((array.dims(), array.lower_bounds()), (&[2][..], &[5][..]));
    assert_eq!(
        write(&array.clone().into_elements(), &Type::INT4_ARRAY)
            .unwrap()
            .1,
        int4s(0, &[(2, 1)], &[Some(1), Some(2)])
    );
    assert_eq!(write(&array, &Type::INT4_ARRAY).unwrap().1, flat);

    // Empty arrays have no dimensions, however they came.
    for empty in [header(0, 23, &[]), header(0, 23, &[(0, 1), (5, 1)])] {
        let array = read::<Array<i32>>(&Type::INT4_ARRAY, &empty).unwrap();
        assert!(array.is_empty() && array.dims().is_empty());
        assert_eq!(
            write(&array, &Type::INT4_ARRAY).unwrap().1,
            header(0, 23, &[])
        );
    }
    let empty = Array::<i32>::from_parts(vec![], vec![0, 5], vec![1, 1]).unwrap();
    assert_eq!(empty, Array::new(vec![]));

    // Text and byte strings as elements; `Vec<u8>` is one bytea element.
    let names = Array::from_parts(vec!["a", "b"], vec![1, 2], vec![1, 1]).unwrap();
    let back = read::<Array<String>>(
        &Type::TEXT_ARRAY,
        &write(&names, &Type::TEXT_ARRAY).unwrap().1,
    )
    .unwrap();
    assert_eq!(
        (back.dims(), back.elements()),
        (&[1, 2][..], &["a".to_string(), "b".into()][..])
    );
    round_trip(Array::new(vec![vec![1u8, 2], vec![]]), &Type::BYTEA_ARRAY);
    round_trip(Array::from(vec![true]), &Type::BOOL_ARRAY);

    // The shape must hold the elements; elements that are arrays themselves are refused.
    for (dims, bounds, message) in [
        (
            vec![2, 2],
            vec![1, 1],
            "dimensions [2, 2] do not hold the array's 3 elements",
        ),
        (
            vec![3],
            vec![1, 1],
            "an array of 1 dimensions needs as many lower bounds, not 2",
        ),
        (vec![], vec![], "dimensions [] do not hold"),
        (vec![1; 7], vec![1; 7], "at most 6 dimensions"),
        (vec![usize::MAX, 2], vec![1, 1], "do not hold"),
    ] {
        let err = Array::from_parts(vec![1, 2, 3], dims, bounds).unwrap_err();
        assert!(err.to_string().contains(message), "{err}");
    }
    assert_accepts_each::<Array<i32>>(&[
        (Type::INT4_ARRAY, true, true),
        (Type::INT4, false, false),
        (Type::INT8_ARRAY, false, false),
    ]);
    assert_accepts_each::<Array<Vec<i32>>>(&[(Type::INT4_ARRAY, false, false)]);
    assert_accepts_each::<Array<Vec<u8>>>(&[(Type::BYTEA_ARRAY, true, true)]);

    // A bound the server would refuse is not written.
    let top = Array::from_parts(vec![1, 2], vec![2], vec![i32::MAX - 1]).unwrap();
    let err = write(&top, &Type::INT4_ARRAY).unwrap_err();
    assert!(
        err.to_string()
            .contains("lower bound 2147483646 plus length 2"),
        "{err}"
    );
}

#[test]
fn rust_arrays_are_written_as_vecs() {
    type Value = Box<dyn ToSql>;
    let cases: Vec<(Value, Value, Type)> = vec![
        (
            Box::new([1i32, 2, 3]),
            Box::new(vec![1i32, 2, 3]),
            Type::INT4_ARRAY,
        ),
        (
            Box::new([[1i16, 2], [3, 4]]),
            Box::new(vec![vec![1i16, 2], vec![3, 4]]),
            Type::INT2_ARRAY,
        ),
        (
            Box::new(vec![[1i16], [3]]),
            Box::new(vec![vec![1i16], vec![3]]),
            Type::INT2_ARRAY,
        ),
        (
            Box::new([Some("a"), None]),
            Box::new(vec![Some("a"), None]),
            Type::TEXT_ARRAY,
        ),
        (
            Box::new([0u8, 1, 2]),
            Box::new(vec![0u8, 1, 2]),
            Type::BYTEA,
        ),
        (
            Box::new([[0u8, 1], [2, 3]]),
            Box::new(vec![vec![0u8, 1], vec![2, 3]]),
            Type::BYTEA_ARRAY,
        ),
        (
            Box::new([0i32; 0]),
            Box::new(Vec::<i32>::new()),
            Type::INT4_ARRAY,
        ),
    ];
    for (array, vec, ty) in cases {
        assert_eq!(
            write(&*array, &ty).unwrap(),
            write(&*vec, &ty).unwrap(),
            "{ty:?}"
        );
    }
    assert!(<[i32; 2] as ToSql>::accepts(&Type::INT4_ARRAY));
    assert!(!<[i32; 2] as ToSql>::accepts(&Type::INT4));
    assert!(<[u8; 2] as ToSql>::accepts(&Type::BYTEA));
    assert!(!<[u8; 2] as ToSql>::accepts(&Type::BYTEA_ARRAY));
}

#[test]
fn array_readers_look_through_domains() {
    let ints = common::domain("ints", Type::INT4_ARRAY);
    let deeper = common::domain("positive_ints", ints.clone());
    let bytes = int4s(0, &[(2, 3)], &[Some(4), Some(5)]);
    for ty in [&ints, &deeper] {
        assert_eq!(Vec::<i32>::from_sql(ty, &bytes).unwrap(), [4, 5]);
        let array = Array::<i32>::from_sql(ty, &bytes).unwrap();
        assert_eq!(array.lower_bounds(), [3]);
        let mut out = BytesMut::new();
        vec![4i32, 5].to_sql(ty, &mut out).unwrap();
        assert_eq!(&out[..], int4s(0, &[(2, 1)], &[Some(4), Some(5)]));
    }
    let err = Vec::<i32>::from_sql(&common::domain("n", Type::INT4), &bytes).unwrap_err();
    assert!(
        err.to_string().contains("`n` is not an array type"),
        "{err}"
    );
}
