//! Ranges and multiranges without a server: the flag byte and the bounds on the wire, what
//! malformed bytes are refused with, and which types a `Range<T>` takes (a user's range type,
//! a domain over a range type, a range whose subtype the element type does not take).

mod common;

use std::ops::Bound::{Excluded, Included, Unbounded};

use common::{custom, domain, write};
use tarvel_types::{FromSql, Kind, Multirange, Range, ToSql, Type, ValueError};

fn written(value: &dyn ToSql, ty: &Type) -> Vec<u8> {
    write(value, ty).unwrap().1
}

fn int4(n: i32) -> Vec<u8> {
    let mut v = 4i32.to_be_bytes().to_vec();
    v.extend_from_slice(&n.to_be_bytes());
    v
}

#[test]
fn ranges_travel_with_the_servers_flags() {
    let cases: [(Range<i32>, Vec<u8>, &str); 6] = [
        (Range::Empty, vec![0x01], "empty"),
        (
            Range::new(Included(1), Excluded(4)),
            [vec![0x02], int4(1), int4(4)].concat(),
            "[1,4)",
        ),
        (
            Range::new(Excluded(1), Included(4)),
            [vec![0x04], int4(1), int4(4)].concat(),
            "(1,4]",
        ),
        (
            Range::new(Unbounded, Excluded(4)),
            [vec![0x08], int4(4)].concat(),
            "(,4)",
        ),
        (
            Range::new(Included(-1), Unbounded),
            [vec![0x12], int4(-1)].concat(),
            "[-1,)",
        ),
        (Range::new(Unbounded, Unbounded), vec![0x18], "(,)"),
    ];
    for (range, bytes, text) in cases {
        assert_eq!(written(&range, &Type::INT4RANGE), bytes, "{text}");
        assert_eq!(
            Range::<i32>::from_sql(&Type::INT4RANGE, &bytes).unwrap(),
            range,
            "{text}"
        );
        assert_eq!(range.to_string(), text);
    }
}

#[test]
fn malformed_ranges_are_refused_with_what_is_wrong() {
    let cases: [(Vec<u8>, &str); 7] = [
        (vec![], "unexpected end"),
        (vec![0x20], "invalid range value: flags 0x20"),
        (vec![0x80], "invalid range value: flags 0x80"),
        (vec![0x01, 0], "1 bytes left"),
        (vec![0x18, 0], "1 bytes left"),
        (
            [vec![0x08], (-1i32).to_be_bytes().to_vec()].concat(),
            "cannot be NULL",
        ),
        (
            [vec![0x02], int4(1), vec![0, 0, 0, 4, 0]].concat(),
            "unexpected end",
        ),
    ];
    for (raw, message) in cases {
        let err = Range::<i32>::from_sql(&Type::INT4RANGE, &raw)
            .unwrap_err()
            .to_string();
        assert!(err.contains(message), "{raw:?}: {err}");
    }
    // Malformed bytes are a `ValueError` naming the type.
    let err = Range::<i32>::from_sql(&Type::INT4RANGE, &[0x40]).unwrap_err();
    assert!(
        matches!(
            err.downcast_ref::<ValueError>(),
            Some(ValueError::Invalid {
                db_type: "range",
                ..
            })
        ),
        "{err:?}"
    );
    // A bound of the wrong width is the element's own error.
    let raw = [vec![0x08], vec![0, 0, 0, 2, 0, 1]].concat();
    assert!(Range::<i32>::from_sql(&Type::INT4RANGE, &raw).is_err());
    // A multirange's count, range lengths and trailing bytes.
    let mut raw = 2i32.to_be_bytes().to_vec();
    raw.extend_from_slice(&[0, 0, 0, 1, 0x01]);
    let err = Multirange::<i32>::from_sql(&Type::INT4MULTIRANGE, &raw).unwrap_err();
    assert!(err.to_string().contains("unexpected end"), "{err}");
    raw.extend_from_slice(&[0xff, 0xff, 0xff, 0xff, 0]);
    let err = Multirange::<i32>::from_sql(&Type::INT4MULTIRANGE, &raw).unwrap_err();
    assert!(err.to_string().contains("cannot be NULL"), "{err}");
    let err =
        Multirange::<i32>::from_sql(&Type::INT4MULTIRANGE, &(-1i32).to_be_bytes()).unwrap_err();
    assert!(
        err.to_string()
            .contains("invalid multirange value: range count -1"),
        "{err}"
    );
}

#[test]
fn a_range_takes_the_range_types_whose_subtype_its_element_takes() {
    let textrange = custom("textrange", Kind::Range(Type::TEXT));
    let small = domain("small", Type::INT4RANGE);
    let deeper = domain("smaller", small.clone());
    let textmulti = custom("textmultirange", Kind::Multirange(textrange.clone()));
    let cases = [
        (Type::INT4RANGE, true, false, false),
        (small.clone(), true, false, false),
        (deeper.clone(), true, false, false),
        (Type::INT8RANGE, false, false, false),
        (textrange.clone(), false, true, false),
        (Type::INT4, false, false, false),
        (Type::INT4MULTIRANGE, false, false, true),
        (Type::INT4RANGE_ARRAY, false, false, false),
    ];
    for (ty, of_i32, of_string, multi_of_i32) in cases {
        assert_eq!(<Range<i32> as ToSql>::accepts(&ty), of_i32, "{}", ty.name());
        assert_eq!(
            <Range<i32> as FromSql>::accepts(&ty),
            of_i32,
            "{}",
            ty.name()
        );
        assert_eq!(
            <Range<String> as ToSql>::accepts(&ty),
            of_string,
            "{}",
            ty.name()
        );
        assert_eq!(
            <Multirange<i32> as ToSql>::accepts(&ty),
            multi_of_i32,
            "{}",
            ty.name()
        );
        assert_eq!(
            <Multirange<i32> as FromSql>::accepts(&ty),
            multi_of_i32,
            "{}",
            ty.name()
        );
    }
    assert!(<Multirange<String> as FromSql>::accepts(&textmulti));
    // Through a domain, the bounds are written as the subtype.
    let range = Range::new(Included(1), Excluded(2));
    assert_eq!(written(&range, &deeper), written(&range, &Type::INT4RANGE));
    let words = Range::new(Included("a"), Unbounded);
    assert_eq!(written(&words, &textrange), [0x12, 0, 0, 0, 1, b'a']);
    assert_eq!(
        Range::<String>::from_sql(&textrange, &[0x12, 0, 0, 0, 1, b'a']).unwrap(),
        Range::new(Included("a".to_string()), Unbounded)
    );
}

#[test]
fn a_bound_of_an_array_type_is_one_value_not_a_dimension() {
    let arrayrange = custom("intarrayrange", Kind::Range(Type::INT4_ARRAY));
    let range = Range::new(Included(vec![1, 2]), Excluded(vec![3]));
    let raw = written(&range, &arrayrange);
    let lower = written(&vec![1, 2], &Type::INT4_ARRAY);
    let upper = written(&vec![3], &Type::INT4_ARRAY);
    let expected = [
        vec![0x02],
        (lower.len() as i32).to_be_bytes().to_vec(),
        lower,
        (upper.len() as i32).to_be_bytes().to_vec(),
        upper,
    ]
    .concat();
    assert_eq!(raw, expected);
    assert_eq!(
        Range::<Vec<i32>>::from_sql(&arrayrange, &raw).unwrap(),
        range
    );
    // A bound of bytes is a `bytea`, not an array of `u8`.
    let bytesrange = custom("bytearange", Kind::Range(Type::BYTEA));
    let range = Range::new(Included(vec![7u8]), Unbounded);
    let raw = written(&range, &bytesrange);
    assert_eq!(raw, [0x12, 0, 0, 0, 1, 7]);
    assert_eq!(
        Range::<Vec<u8>>::from_sql(&bytesrange, &raw).unwrap(),
        range
    );
}
