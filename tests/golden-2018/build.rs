//! Writes `cases.rs`: one module per golden case of `tarvel-derive/tests/golden`, holding the
//! case's item and the expected ToSql and FromSql expansions, `include!`d from the golden files
//! themselves, so that what the files say the derives emit must type-check against `tarvel_types`.
//!
//! The item is written without its `#[tarvel(...)]` attributes (no derive is there to declare the
//! helper attribute) and with `«` and `»`, the invisible delimiters of pasted fragments, left out,
//! as the printed expansions leave them out. An output that is a compile error is not included. A
//! case's source may say, in a comment line of its own:
//! - `// golden-2018: allow(LINT, ...)`: the lints to allow in the case's module, for code that
//!   the compiler would not lint inside a macro expansion but does when written out;
//! - `// golden-2018: skip tosql|fromsql`: an expansion that the compiler refuses by design.

use std::fmt::Write as _;
use std::fs;
use std::path::{Path, PathBuf};

fn main() {
    let manifest = PathBuf::from(
        std::env::var_os("CARGO_MANIFEST_DIR").expect("cargo sets CARGO_MANIFEST_DIR"),
    );
    let golden = manifest.join("../../tarvel-derive/tests/golden");
    let out = PathBuf::from(std::env::var_os("OUT_DIR").expect("cargo sets OUT_DIR"));
    println!("cargo:rerun-if-changed=build.rs");
    println!("cargo:rerun-if-changed={}", golden.display());

    let mut sources: Vec<PathBuf> = fs::read_dir(&golden)
        .expect("the golden directory is readable")
        .map(|e| e.expect("the golden directory is readable").path())
        .filter(|p| p.extension().and_then(|e| e.to_str()) == Some("rs"))
        .collect();
    sources.sort();

    let mut cases = String::new();
    for source_path in &sources {
        let name = source_path
            .file_stem()
            .and_then(|s| s.to_str())
            .expect("case names are UTF-8");
        let source = fs::read_to_string(source_path).expect("a golden source is readable");
        let item_path = out.join(format!("{}.item.rs", name));
        fs::write(
            &item_path,
            without_helper_attributes(&source).replace(['«', '»'], ""),
        )
        .expect("OUT_DIR is writable");

        let allow = directive(&source, "allow(").map(|l| format!("    #![allow({}]\n", l));
        let skip = directive(&source, "skip ").unwrap_or_default();
        writeln!(cases, "mod {} {{", name).unwrap();
        if let Some(allow) = allow {
            cases.push_str(&allow);
        }
        cases.push_str("    #[allow(unused_imports)]\n    use super::shadows::*;\n");
        cases.push_str("    #[allow(unused_imports)]\n    use super::{Borrowed, Fixed};\n");
        writeln!(
            cases,
            "    include!({:?});",
            item_path.display().to_string()
        )
        .unwrap();
        for derive in ["tosql", "fromsql"] {
            let expansion = source_path.with_extension(derive);
            let text = fs::read_to_string(&expansion).unwrap_or_default();
            if text.is_empty()
                || text.starts_with("error: ")
                || skip.split_whitespace().any(|s| s == derive)
            {
                continue;
            }
            writeln!(cases, "    include!({:?});", path_text(&expansion)).unwrap();
        }
        cases.push_str("}\n");
    }
    fs::write(out.join("cases.rs"), cases).expect("OUT_DIR is writable");
}

fn path_text(p: &Path) -> String {
    p.canonicalize()
        .unwrap_or_else(|_| p.to_path_buf())
        .display()
        .to_string()
}

/// The rest of the line after `// golden-2018: PREFIX`, the prefix's own text past its keyword
/// included for `allow(`.
fn directive(source: &str, prefix: &str) -> Option<String> {
    source.lines().find_map(|line| {
        let rest = line.trim().strip_prefix("// golden-2018: ")?;
        let value = rest.strip_prefix(prefix)?;
        Some(value.to_string())
    })
}

/// `source` without its `#[tarvel(...)]` and `#[tarvel]` attributes (string and character literals
/// and comments read as such, so a `]` inside one does not end an attribute).
fn without_helper_attributes(source: &str) -> String {
    let bytes = source.as_bytes();
    let mut out = String::with_capacity(source.len());
    let mut i = 0;
    while i < bytes.len() {
        if source[i..].starts_with("//") {
            let end = source[i..].find('\n').map_or(bytes.len(), |e| i + e);
            out.push_str(&source[i..end]);
            i = end;
        } else if bytes[i] == b'"' {
            let end = string_end(bytes, i);
            out.push_str(&source[i..end]);
            i = end;
        } else if bytes[i] == b'#' && is_helper_attribute(&source[i..]) {
            i = attribute_end(bytes, i);
            // An attribute on a line of its own takes its line along.
            let line_start = out.rfind('\n').map_or(0, |n| n + 1);
            let rest = &source[i..];
            let blank_rest = rest.len() - rest.trim_start_matches([' ', '\t']).len();
            if out[line_start..].trim().is_empty() && rest[blank_rest..].starts_with('\n') {
                out.truncate(line_start);
                i += blank_rest + 1;
            }
        } else {
            let c = source[i..].chars().next().unwrap();
            out.push(c);
            i += c.len_utf8();
        }
    }
    out
}

fn is_helper_attribute(rest: &str) -> bool {
    let inner = rest[1..].trim_start();
    let Some(inner) = inner.strip_prefix('[') else {
        return false;
    };
    let inner = inner.trim_start();
    inner.strip_prefix("tarvel").is_some_and(|after| {
        after.trim_start().starts_with('(') || after.trim_start().starts_with(']')
    })
}

/// The index just past the string literal that opens at `start`.
fn string_end(bytes: &[u8], start: usize) -> usize {
    let mut i = start + 1;
    while i < bytes.len() {
        match bytes[i] {
            b'\\' => i += 2,
            b'"' => return i + 1,
            _ => i += 1,
        }
    }
    bytes.len()
}

/// The index just past the `]` that closes the attribute whose `#` is at `start`.
fn attribute_end(bytes: &[u8], start: usize) -> usize {
    let mut depth = 0usize;
    let mut i = start + 1;
    while i < bytes.len() {
        match bytes[i] {
            b'"' => {
                i = string_end(bytes, i);
                continue;
            }
            b'[' | b'(' | b'{' => depth += 1,
            b']' | b')' | b'}' => {
                depth -= 1;
                if depth == 0 {
                    return i + 1;
                }
            }
            _ => {}
        }
        i += 1;
    }
    bytes.len()
}
