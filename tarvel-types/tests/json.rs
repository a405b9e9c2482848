//! `json` and `jsonb` with serde_json: the text as serde_json writes it, after jsonb's version
//! byte, which reading checks; `Json<T>` for any serde type, borrowing where serde can.

use std::collections::BTreeMap;

use serde_json::{json, Value};
use tarvel_types::{BytesMut, FromSql, Json, ToSql, Type};

fn write(value: &dyn ToSql, ty: &Type) -> Vec<u8> {
    let mut out = BytesMut::new();
    value.to_sql_checked(ty, &mut out).unwrap();
    out.to_vec()
}

#[test]
fn json_is_text_and_jsonb_text_after_a_version_byte() {
    let value = json!({"a": "\"q\" \\ \n \u{1F600}", "b": [1, -2.5, null, true], "c": "\u{0}"});
    let text = serde_json::to_vec(&value).unwrap();
    assert_eq!(write(&value, &Type::JSON), text);
    let mut jsonb = vec![1];
    jsonb.extend(&text);
    assert_eq!(write(&value, &Type::JSONB), jsonb);
    assert_eq!(Value::from_sql(&Type::JSON, &text).unwrap(), value);
    assert_eq!(Value::from_sql(&Type::JSONB, &jsonb).unwrap(), value);
    // The server's own text, with escapes and spaces, reads the same.
    let server = br#"{"a": "\"q\" \\ \n \ud83d\ude00", "b": [1, -2.5, null, true], "c": "\u0000"}"#;
    assert_eq!(Value::from_sql(&Type::JSON, server).unwrap(), value);

    for (raw, words) in [
        (&b""[..], "no version byte"),
        (b"\x02{}", "version 2"),
        (b"{}", "version 123"),
    ] {
        let err = Value::from_sql(&Type::JSONB, raw).unwrap_err();
        assert!(err.to_string().contains(words), "{words}: {err}");
    }
    assert!(Value::from_sql(&Type::JSON, b"{\"a\":").is_err());
    assert!(!<Value as ToSql>::accepts(&Type::TEXT));
    assert!(<Vec<Value> as FromSql>::accepts(&Type::JSONB_ARRAY));
}

#[test]
fn any_serde_type_travels_in_the_wrapper() {
    let map: BTreeMap<String, Vec<i64>> =
        [("x".to_string(), vec![1, 2]), ("y".into(), vec![])].into();
    let raw = write(&Json(&map), &Type::JSONB);
    assert_eq!(raw, b"\x01{\"x\":[1,2],\"y\":[]}");
    let Json(back) = Json::<BTreeMap<String, Vec<i64>>>::from_sql(&Type::JSONB, &raw).unwrap();
    assert_eq!(back, map);
    let Json(word) = Json::<&str>::from_sql(&Type::JSON, br#""plain""#).unwrap();
    assert_eq!(word, "plain");
    // A string with escapes cannot be borrowed: serde's own error.
    assert!(Json::<&str>::from_sql(&Type::JSON, br#""a\nb""#).is_err());
    // A type that cannot be JSON leaves nothing behind.
    let mut out = BytesMut::from(&b"kept"[..]);
    let bad: BTreeMap<Vec<u8>, i32> = [(vec![1], 1)].into();
    assert!(Json(bad).to_sql_checked(&Type::JSONB, &mut out).is_err());
    assert_eq!(&out[..], b"kept");
}
