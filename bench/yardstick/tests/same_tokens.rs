// The yardstick must emit the shipped derive's tokens, or the benchmark compares different work.
// For each item below, the expander CLI's output (the shipped engine; built by
// `cmake -S tarvel-derive -B build`, or named by TARVEL_EXPAND) and the yardstick's expansion are
// compared tree by tree: kind, text and delimiters. Punctuation spacing is left out: syn reprints a
// spliced type's `>` as a lone one where the compiler's tokens (which the shipped derive copies)
// have it joint.

#[path = "../src/expand.rs"]
#[allow(dead_code)]
mod expand;

use std::path::PathBuf;
use std::process::Command;
use std::str::FromStr;

use proc_macro2::{TokenStream, TokenTree};

const ITEMS: &[&str] = &[
    "enum Mood { Happy, Sad }",
    r#"#[tarvel(name = "mood")] enum Mood { #[tarvel(name = "very_happy")] Happy, Sad, Ok }"#,
    "pub enum One { Only }",
    "struct Point { x: i32 }",
    r#"#[tarvel(name = "item")]
    pub struct Item {
        pub id: i32,
        #[tarvel(name = "label")]
        name: String,
        note: Option<String>,
        data: Option<Vec<u8>>,
        nested: std::option::Option<std::vec::Vec<u8>>,
        r#type: bool,
    }"#,
];

fn expander() -> PathBuf {
    match std::env::var_os("TARVEL_EXPAND") {
        Some(path) => PathBuf::from(path),
        None => PathBuf::from(env!("CARGO_MANIFEST_DIR")).join("../../build/tarvel-expand"),
    }
}

fn shipped(which: &str, item: &str) -> String {
    let dir = std::env::temp_dir().join(format!("tarvel-yardstick-{}", std::process::id()));
    std::fs::create_dir_all(&dir).unwrap();
    let path = dir.join("item.rs");
    std::fs::write(&path, format!("#[derive(ToSql, FromSql)]\n{}\n", item)).unwrap();
    let tool = expander();
    let out = Command::new(&tool)
        .arg(which)
        .arg(&path)
        .output()
        .unwrap_or_else(|e| panic!("{} could not be run ({}): build it with `cmake -S tarvel-derive -B build && cmake --build build`", tool.display(), e));
    assert!(
        out.status.success(),
        "{} failed on {}:\n{}",
        tool.display(),
        item,
        String::from_utf8_lossy(&out.stdout)
    );
    String::from_utf8(out.stdout).unwrap()
}

/// The stream as a flat list of (kind, text) with groups as open and close entries.
fn flatten(stream: TokenStream, into: &mut Vec<(char, String)>) {
    for tree in stream {
        match tree {
            TokenTree::Group(g) => {
                into.push(('(', format!("{:?}", g.delimiter())));
                flatten(g.stream(), into);
                into.push((')', String::new()));
            }
            TokenTree::Ident(i) => into.push(('i', i.to_string())),
            TokenTree::Punct(p) => into.push(('p', p.as_char().to_string())),
            TokenTree::Literal(l) => into.push(('l', l.to_string())),
        }
    }
}

fn tokens(stream: TokenStream) -> Vec<(char, String)> {
    let mut out = Vec::new();
    flatten(stream, &mut out);
    out
}

#[test]
fn yardstick_emits_the_shipped_tokens() {
    for item in ITEMS {
        let input = TokenStream::from_str(item).unwrap();
        for (which, ours) in [
            ("--tosql", expand::tosql(input.clone())),
            ("--fromsql", expand::fromsql(input.clone())),
        ] {
            let expected = tokens(TokenStream::from_str(&shipped(which, item)).unwrap());
            let got = tokens(ours);
            if let Some(at) =
                (0..expected.len().max(got.len())).find(|&i| expected.get(i) != got.get(i))
            {
                panic!(
                    "{} of `{}` differs at token {}: shipped {:?}, yardstick {:?}\nshipped:   {:?}\nyardstick: {:?}",
                    which,
                    item,
                    at,
                    expected.get(at),
                    got.get(at),
                    &expected[at.saturating_sub(5)..(at + 5).min(expected.len())],
                    &got[at.saturating_sub(5)..(at + 5).min(got.len())],
                );
            }
        }
    }
}
