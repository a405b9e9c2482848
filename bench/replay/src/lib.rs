//! The benchmark's text-replaying baseline: `ToSql` and `FromSql` derives that do no work of their
//! own but look up the item's expansion, stored as text by scripts/bench.sh (from `tarvel-expand`),
//! and hand it back through `TokenStream::from_str`. A user crate derived with these costs what
//! any derive must cost over the written-out code (the macro call, the text-to-tokens step); the
//! shipped derive's overhead is judged against it.

use std::collections::HashMap;
use std::str::FromStr;
use std::sync::OnceLock;

use proc_macro::{TokenStream, TokenTree};

/// Blocks of a header line `== NAME tosql` or `== NAME fromsql` and the expansion's text.
const EXPANSIONS: &str = include_str!("../../gen/expansions.txt");

fn expansions() -> &'static HashMap<(&'static str, &'static str), &'static str> {
    static MAP: OnceLock<HashMap<(&str, &str), &str>> = OnceLock::new();
    MAP.get_or_init(|| {
        let blocks = EXPANSIONS.strip_prefix("== ").unwrap_or(EXPANSIONS);
        blocks
            .split("\n== ")
            .filter_map(|block| {
                let (header, text) = block.split_once('\n')?;
                let (name, which) = header.split_once(' ')?;
                Some(((name, which), text))
            })
            .collect()
    })
}

fn replay(which: &str, input: TokenStream) -> TokenStream {
    let mut after_keyword = false;
    for tree in input {
        if let TokenTree::Ident(ident) = tree {
            let text = ident.to_string();
            if after_keyword {
                let expansion = expansions()
                    .get(&(text.as_str(), which))
                    .unwrap_or_else(|| panic!("no stored {} expansion for {}", which, text));
                return TokenStream::from_str(expansion).expect("a stored expansion lexes");
            }
            after_keyword = text == "struct" || text == "enum";
        }
    }
    panic!("no item name in the derive input")
}

#[proc_macro_derive(ToSql, attributes(tarvel))]
pub fn derive_tosql(input: TokenStream) -> TokenStream {
    replay("tosql", input)
}

#[proc_macro_derive(FromSql, attributes(tarvel))]
pub fn derive_fromsql(input: TokenStream) -> TokenStream {
    replay("fromsql", input)
}
