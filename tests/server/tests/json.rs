//! `json` and `jsonb` against a real server: `json` keeps the text serde_json writes, escapes,
//! astral characters and `\u0000` included; `jsonb` prints it in its own normal form (a space
//! after each colon and comma, keys by length then bytes) and refuses `\u0000`, which lands
//! nothing of its batch; `Json<T>` carries a serde type, and every value reads back equal.

mod values;

use serde_json::{json, Value};
use tarvel_server_tests::Server;
use tarvel_types::{Json, ToSql, Type};
use values::{round_trip, round_trip_normalized};

fn values() -> Vec<Value> {
    vec![
        json!({"b": [true, null, "x"], "a": 1}),
        json!("\"q\" \\ / \n\t \u{1F600} \u{1}"),
        json!([1.5, -0.0, 1e300, 12345678901234567890u64]),
        json!({}),
        json!(null),
    ]
}

#[test]
fn json_and_jsonb_against_the_server() {
    let Some(server) = Server::connect("jsons") else {
        return;
    };
    // json keeps our text as it is.
    let mut plain = values();
    plain.push(json!({"nul": "\u{0}"}));
    let texts: Vec<String> = plain
        .iter()
        .map(|v| serde_json::to_string(v).unwrap())
        .collect();
    assert_eq!(texts[1], r#""\"q\" \\ / \n\t 😀 \u0001""#);
    assert_eq!(texts[5], r#"{"nul":"\u0000"}"#);
    let cases: Vec<(&str, Value)> = texts
        .iter()
        .map(String::as_str)
        .zip(plain.clone())
        .collect();
    round_trip(&server, "plain", "json", &Type::JSON, &cases);

    // jsonb prints its own form, its numbers as numerics.
    let numbers = format!("[1.5, 0.0, 1{}, 12345678901234567890]", "0".repeat(300));
    let normal = [
        r#"{"a": 1, "b": [true, null, "x"]}"#,
        r#""\"q\" \\ / \n\t 😀 \u0001""#,
        &numbers,
        "{}",
        "null",
    ];
    let cases: Vec<(&str, Value)> = normal.iter().copied().zip(values()).collect();
    round_trip_normalized(&server, "docs", "jsonb", &Type::JSONB, &cases);
    let tags = [(
        r#"{"x": [1, 2], "yy": []}"#,
        Json(std::collections::BTreeMap::from([
            ("x".to_string(), vec![1i64, 2]),
            ("yy".to_string(), vec![]),
        ])),
    )];
    round_trip_normalized(&server, "wrapped", "jsonb", &Type::JSONB, &tags);

    // jsonb refuses \u0000; the batch it was in lands nothing.
    let good = json!({"fine": true});
    let nul = json!(["\u{0}"]);
    let rows: Vec<Vec<&dyn ToSql>> = vec![vec![&100i32, &good], vec![&101i32, &nul]];
    let err = server
        .try_copy_in("docs (n, v)", &[&Type::INT4, &Type::JSONB], &rows)
        .unwrap_err();
    assert!(err.contains("unsupported Unicode escape sequence"), "{err}");
    assert_eq!(
        server.query("SELECT count(*) FROM docs WHERE n >= 100"),
        [[Some("0".to_string())]]
    );
}
