//! The derive macros `ToSql` and `FromSql` of [`tarvel-types`](https://docs.rs/tarvel-types).
//!
//! Do not depend on this crate directly: `tarvel-types` re-exports both macros with its `derive`
//! feature, and the code they generate names `tarvel_types`.
//!
//! ```toml
//! [dependencies]
//! tarvel-types = { version = "0.1", features = ["derive"] }
//! ```
//!
//! ```ignore
//! use tarvel_types::{FromSql, ToSql};
//!
//! // A database enum `mood` with the labels `happy` and `very_sad`.
//! #[derive(Debug, ToSql, FromSql)]
//! #[tarvel(name = "mood", rename_all = "snake_case")]
//! enum Mood {
//!     Happy,
//!     VerySad,
//! }
//!
//! // A database composite type `inventory_item` with the attributes `name` and `count`.
//! #[derive(Debug, ToSql, FromSql)]
//! #[tarvel(name = "inventory_item")]
//! struct InventoryItem {
//!     name: String,
//!     count: i32,
//! }
//! ```
//!
//! The expansion is done by an engine written in C++ and compiled by this crate's build script.
//! The Rust code here only copies the compiler's tokens into the engine's flat token buffer and
//! the engine's answer back into tokens.

use std::collections::HashSet;
use std::fmt::{self, Write as _};
use std::os::raw::{c_char, c_void};
use std::{mem, slice};

use proc_macro::{Delimiter, Group, Ident, Literal, Punct, Spacing, Span, TokenStream, TokenTree};

/// Implements `tarvel_types::ToSql` for an enum, a domain, a composite or a transparent wrapper,
/// as its `#[tarvel(...)]` attributes say.
#[proc_macro_derive(ToSql, attributes(tarvel))]
pub fn derive_tosql(input: TokenStream) -> TokenStream {
    expand(TARVEL_DERIVE_TOSQL, input)
}

/// Implements `tarvel_types::FromSql` for an enum, a domain, a composite or a transparent wrapper,
/// as its `#[tarvel(...)]` attributes say.
#[proc_macro_derive(FromSql, attributes(tarvel))]
pub fn derive_fromsql(input: TokenStream) -> TokenStream {
    expand(TARVEL_DERIVE_FROMSQL, input)
}

// The engine's C ABI (src/ffi.hpp and src/token.hpp), mirrored field by field.

const TARVEL_DERIVE_TOSQL: u32 = 0;
const TARVEL_DERIVE_FROMSQL: u32 = 1;

const KIND_IDENT: u8 = 0;
const KIND_PUNCT: u8 = 1;
const KIND_LITERAL: u8 = 2;
const KIND_OPEN: u8 = 3;
const KIND_CLOSE: u8 = 4;

const DELIM_PAREN: u8 = 0;
const DELIM_BRACKET: u8 = 1;
const DELIM_BRACE: u8 = 2;
const DELIM_NONE: u8 = 3;

const SPACING_ALONE: u8 = 0;
const SPACING_JOINT: u8 = 1;

/// The span handle of the call site; also "no token" in `matching`.
const NO_HANDLE: u32 = u32::MAX;

#[repr(C)]
#[derive(Clone, Copy)]
struct Token {
    kind: u8,
    delim: u8,
    spacing: u8,
    reserved: u8,
    text_off: u32,
    text_len: u32,
    span: u32,
    matching: u32,
}

#[repr(C)]
struct TarvelInput {
    tokens: *const Token,
    token_count: usize,
    text: *const c_char,
    text_len: usize,
}

#[repr(C)]
struct TarvelOutput {
    tokens: *const Token,
    token_count: usize,
    text: *const c_char,
    text_len: usize,
    owner: *mut c_void,
}

const _: () = assert!(mem::size_of::<Token>() == 20 && mem::align_of::<Token>() == 4);
const _: () = assert!(mem::size_of::<TarvelInput>() == 4 * mem::size_of::<usize>());
const _: () = assert!(mem::size_of::<TarvelOutput>() == 5 * mem::size_of::<usize>());

extern "C" {
    fn tarvel_derive(which: u32, input: *const TarvelInput, output: *mut TarvelOutput) -> i32;
    fn tarvel_free(output: *mut TarvelOutput);
}

/// The engine's answer; released when dropped.
struct Answer(TarvelOutput);

impl Drop for Answer {
    fn drop(&mut self) {
        // SAFETY: the answer is empty or was filled by `tarvel_derive`, and is released once.
        unsafe { tarvel_free(&mut self.0) }
    }
}

fn expand(which: u32, input: TokenStream) -> TokenStream {
    let flat = flatten(input);
    if flat.tokens.len() >= NO_HANDLE as usize || flat.text.len() >= NO_HANDLE as usize {
        return compile_error("tarvel-derive: the item is too large for the derive engine");
    }
    let input = TarvelInput {
        tokens: flat.tokens.as_ptr(),
        token_count: flat.tokens.len(),
        text: flat.text.as_ptr() as *const c_char,
        text_len: flat.text.len(),
    };
    let mut answer = Answer(TarvelOutput {
        tokens: std::ptr::null(),
        token_count: 0,
        text: std::ptr::null(),
        text_len: 0,
        owner: std::ptr::null_mut(),
    });
    // SAFETY: `input` points into `flat`, which outlives the call. The engine always fills the
    // answer: when it fails internally (nonzero status) the answer is a compile error at the call
    // site, so the status needs no handling of its own.
    unsafe { tarvel_derive(which, &input, &mut answer.0) };
    match rebuild(&answer.0, &flat) {
        Ok(stream) => stream,
        Err(message) => compile_error(message),
    }
}

/// The input as the engine's flat buffer, with the spans that its handles index.
struct Flat {
    tokens: Vec<Token>,
    text: String,
    /// One span per token: a token's span handle is its own index.
    spans: Vec<Span>,
    /// The non-ASCII characters that begin an identifier of the input, and those anywhere in one.
    ident_starts: HashSet<char>,
    ident_chars: HashSet<char>,
}

impl Flat {
    fn new() -> Flat {
        Flat {
            tokens: Vec::new(),
            text: String::new(),
            spans: Vec::new(),
            ident_starts: HashSet::new(),
            ident_chars: HashSet::new(),
        }
    }

    fn push(&mut self, kind: u8, delim: u8, spacing: u8, text: &dyn fmt::Display, span: Span) {
        let text_off = self.text.len();
        // Writing into a String cannot fail.
        let _ = write!(self.text, "{}", text);
        self.tokens.push(Token {
            kind,
            delim,
            spacing,
            reserved: 0,
            text_off: text_off as u32,
            text_len: (self.text.len() - text_off) as u32,
            span: self.spans.len() as u32,
            matching: NO_HANDLE,
        });
        self.spans.push(span);
    }

    fn push_ident(&mut self, ident: &Ident) {
        let text_off = self.text.len();
        self.push(KIND_IDENT, DELIM_PAREN, SPACING_ALONE, ident, ident.span());
        let word = &self.text[text_off..];
        let name = word.strip_prefix("r#").unwrap_or(word);
        if name.is_ascii() {
            return;
        }
        let mut chars = name.chars();
        if let Some(first) = chars.next() {
            self.ident_starts.insert(first);
            self.ident_chars.insert(first);
        }
        self.ident_chars.extend(chars);
    }

    /// Whether `name` (without `r#`) may be given to `Ident::new`: ASCII letters, digits and `_`,
    /// not starting with a digit, plus non-ASCII characters where some identifier of the input
    /// had them (so they are valid identifier characters there), since the compiler refuses an
    /// identifier that is not valid with a panic.
    fn is_identifier(&self, name: &str) -> bool {
        let mut chars = name.chars();
        let first = match chars.next() {
            Some(c) => c,
            None => return false,
        };
        let starts =
            first == '_' || first.is_ascii_alphabetic() || self.ident_starts.contains(&first);
        starts
            && chars.all(|c| c == '_' || c.is_ascii_alphanumeric() || self.ident_chars.contains(&c))
    }
}

/// Copies the compiler's token trees into the flat buffer, depth first, with an explicit stack so
/// that deep nesting cannot exhaust the thread's stack.
fn flatten(input: TokenStream) -> Flat {
    let mut flat = Flat::new();
    // Per open group: the rest of the enclosing stream, the index of the group's Open token and
    // the span of its closing delimiter.
    let mut stack: Vec<(proc_macro::token_stream::IntoIter, usize, Span)> = Vec::new();
    let mut trees = input.into_iter();
    loop {
        let tree = match trees.next() {
            Some(tree) => tree,
            None => match stack.pop() {
                Some((outer, open, close_span)) => {
                    let close = flat.tokens.len();
                    let delim = flat.tokens[open].delim;
                    flat.tokens[open].matching = close as u32;
                    flat.push(KIND_CLOSE, delim, SPACING_ALONE, &"", close_span);
                    flat.tokens[close].matching = open as u32;
                    trees = outer;
                    continue;
                }
                None => break,
            },
        };
        match tree {
            TokenTree::Group(group) => {
                let delim = match group.delimiter() {
                    Delimiter::Parenthesis => DELIM_PAREN,
                    Delimiter::Bracket => DELIM_BRACKET,
                    Delimiter::Brace => DELIM_BRACE,
                    Delimiter::None => DELIM_NONE,
                };
                let open = flat.tokens.len();
                flat.push(KIND_OPEN, delim, SPACING_ALONE, &"", group.span());
                let inner = group.stream().into_iter();
                stack.push((mem::replace(&mut trees, inner), open, group.span_close()));
            }
            TokenTree::Ident(ident) => flat.push_ident(&ident),
            TokenTree::Punct(punct) => {
                let spacing = match punct.spacing() {
                    Spacing::Joint => SPACING_JOINT,
                    Spacing::Alone => SPACING_ALONE,
                };
                flat.push(
                    KIND_PUNCT,
                    DELIM_PAREN,
                    spacing,
                    &punct.as_char(),
                    punct.span(),
                );
            }
            TokenTree::Literal(literal) => {
                flat.push(
                    KIND_LITERAL,
                    DELIM_PAREN,
                    SPACING_ALONE,
                    &literal,
                    literal.span(),
                );
            }
        }
    }
    flat
}

const BAD_BUFFER: &str =
    "tarvel-derive: internal error: the derive engine answered with a malformed buffer";
const BAD_TEXT: &str =
    "tarvel-derive: internal error: the derive engine answered with token text outside its buffer";
const BAD_IDENT: &str =
    "tarvel-derive: internal error: the derive engine answered with an invalid identifier";
const BAD_PUNCT: &str =
    "tarvel-derive: internal error: the derive engine answered with an invalid punctuation token";
const BAD_LITERAL: &str =
    "tarvel-derive: internal error: the derive engine answered with an invalid literal";
const BAD_GROUPS: &str =
    "tarvel-derive: internal error: the derive engine answered with unbalanced groups";
const BAD_KIND: &str =
    "tarvel-derive: internal error: the derive engine answered with an unknown kind of token";

/// The slice behind a pointer and length of the engine's answer; a null pointer or zero length is
/// the empty slice.
///
/// # Safety
/// A non-null, aligned `ptr` must point to `len` values that stay alive while the slice is used.
unsafe fn answer_slice<'a, T>(ptr: *const T, len: usize) -> Result<&'a [T], &'static str> {
    if ptr.is_null() || len == 0 {
        return Ok(&[]);
    }
    let misaligned = ptr as usize & (mem::align_of::<T>() - 1) != 0;
    if misaligned || len > isize::MAX as usize / mem::size_of::<T>() {
        return Err(BAD_BUFFER);
    }
    Ok(slice::from_raw_parts(ptr, len))
}

/// Rebuilds the compiler's token trees from the engine's answer, with an explicit stack of the
/// groups still open. Every malformed piece is an error instead of a panic in the compiler.
fn rebuild(answer: &TarvelOutput, flat: &Flat) -> Result<TokenStream, &'static str> {
    // SAFETY: the engine keeps its answer alive until `tarvel_free`, which runs after this.
    let tokens = unsafe { answer_slice(answer.tokens, answer.token_count)? };
    let text = unsafe { answer_slice(answer.text as *const u8, answer.text_len)? };
    // Per open group: the trees of the enclosing stream so far, the group's delimiter and span.
    let mut stack: Vec<(Vec<TokenTree>, u8, Span)> = Vec::new();
    let mut trees: Vec<TokenTree> = Vec::new();
    for token in tokens {
        let span = flat
            .spans
            .get(token.span as usize)
            .copied()
            .unwrap_or_else(Span::call_site);
        match token.kind {
            KIND_IDENT => {
                let word = token_text(text, token)?;
                trees.push(make_ident(word, span, flat)?.into());
            }
            KIND_PUNCT => {
                let c = match token_text(text, token)?.as_bytes() {
                    [c] if PUNCT_CHARS.contains(c) => *c as char,
                    _ => return Err(BAD_PUNCT),
                };
                let spacing = match token.spacing {
                    SPACING_ALONE => Spacing::Alone,
                    SPACING_JOINT => Spacing::Joint,
                    _ => return Err(BAD_PUNCT),
                };
                let mut punct = Punct::new(c, spacing);
                punct.set_span(span);
                trees.push(punct.into());
            }
            KIND_LITERAL => {
                let source = token_text(text, token)?;
                if !is_literal_text(source) {
                    return Err(BAD_LITERAL);
                }
                let mut literal = source.parse::<Literal>().map_err(|_| BAD_LITERAL)?;
                literal.set_span(span);
                trees.push(literal.into());
            }
            KIND_OPEN => {
                delimiter(token.delim)?;
                stack.push((mem::take(&mut trees), token.delim, span));
            }
            KIND_CLOSE => {
                let (outer, delim, open_span) = stack.pop().ok_or(BAD_GROUPS)?;
                if delim != token.delim {
                    return Err(BAD_GROUPS);
                }
                let mut group = Group::new(delimiter(delim)?, trees.into_iter().collect());
                group.set_span(open_span);
                trees = outer;
                trees.push(group.into());
            }
            _ => return Err(BAD_KIND),
        }
    }
    if !stack.is_empty() {
        return Err(BAD_GROUPS);
    }
    Ok(trees.into_iter().collect())
}

fn token_text<'a>(text: &'a [u8], token: &Token) -> Result<&'a str, &'static str> {
    let start = token.text_off as usize;
    let end = start.checked_add(token.text_len as usize).ok_or(BAD_TEXT)?;
    let bytes = text.get(start..end).ok_or(BAD_TEXT)?;
    std::str::from_utf8(bytes).map_err(|_| BAD_TEXT)
}

fn delimiter(code: u8) -> Result<Delimiter, &'static str> {
    match code {
        DELIM_PAREN => Ok(Delimiter::Parenthesis),
        DELIM_BRACKET => Ok(Delimiter::Bracket),
        DELIM_BRACE => Ok(Delimiter::Brace),
        DELIM_NONE => Ok(Delimiter::None),
        _ => Err(BAD_KIND),
    }
}

/// The characters that `Punct::new` accepts.
const PUNCT_CHARS: &[u8] = b"=<>!~+-*/%^&|@.,;:#$?'";

/// An identifier from its printed text: `r#` makes a raw identifier, `$crate` is the path root of
/// a `macro_rules!` expansion. Text that `Ident::new` or `Ident::new_raw` would refuse with a
/// panic is an error.
fn make_ident(word: &str, span: Span, flat: &Flat) -> Result<Ident, &'static str> {
    if word == "$crate" {
        return Ok(Ident::new(word, span));
    }
    match word.strip_prefix("r#") {
        Some(name) => {
            let may_be_raw = !matches!(name, "_" | "crate" | "self" | "Self" | "super");
            if !may_be_raw || !flat.is_identifier(name) {
                return Err(BAD_IDENT);
            }
            Ok(Ident::new_raw(name, span))
        }
        None if flat.is_identifier(word) => Ok(Ident::new(word, span)),
        None => Err(BAD_IDENT),
    }
}

/// Whether `source` has the shape of exactly one literal token: a number (maybe negative), or a
/// character, string, byte or C string literal, plain or raw, with an optional suffix. The
/// compiler's literal parser stops the whole compilation on an unterminated quote instead of
/// returning an error, so text that could be one must not reach it.
fn is_literal_text(source: &str) -> bool {
    let bytes = source.as_bytes();
    if let Some(number) = bytes.strip_prefix(b"-") {
        return is_number_text(number);
    }
    let rest = match bytes {
        [b'0'..=b'9', ..] => return is_number_text(bytes),
        [b'b', b'r', rest @ ..] | [b'c', b'r', rest @ ..] | [b'r', rest @ ..] => {
            raw_quoted_end(rest)
        }
        [b'b', rest @ ..] | [b'c', rest @ ..] => quoted_end(rest),
        _ => quoted_end(bytes),
    };
    match rest {
        Some(suffix) => is_suffix(suffix),
        None => false,
    }
}

fn is_number_text(bytes: &[u8]) -> bool {
    matches!(bytes.first(), Some(b'0'..=b'9'))
        && bytes
            .iter()
            .all(|&c| c.is_ascii_alphanumeric() || matches!(c, b'_' | b'.' | b'+' | b'-'))
}

fn is_suffix(bytes: &[u8]) -> bool {
    match bytes.first() {
        None => true,
        Some(&first) => {
            (first == b'_' || first.is_ascii_alphabetic())
                && bytes
                    .iter()
                    .all(|&c| c == b'_' || c.is_ascii_alphanumeric())
        }
    }
}

/// For `"..."` or `'...'`, the bytes after the closing quote, when the compiler's lexer finds
/// that quote.
fn quoted_end(bytes: &[u8]) -> Option<&[u8]> {
    match bytes {
        [b'"', body @ ..] => {
            let mut i = 0;
            while i < body.len() {
                match body[i] {
                    b'"' => return Some(&body[i + 1..]),
                    b'\\' if matches!(body.get(i + 1), Some(b'\\') | Some(b'"')) => i += 2,
                    _ => i += 1,
                }
            }
            None
        }
        [b'\'', body @ ..] => {
            let text = std::str::from_utf8(body).ok()?;
            let mut chars = text.char_indices();
            match chars.next()? {
                (_, '\\') => {
                    // An escape: up to the next quote, skipping escaped characters; a `/` or line
                    // break first means the lexer sees no closing quote.
                    let mut escaped = true;
                    for (i, c) in chars {
                        match c {
                            _ if escaped => escaped = false,
                            '\\' => escaped = true,
                            '\'' => return Some(&body[i + 1..]),
                            '/' | '\n' => return None,
                            _ => {}
                        }
                    }
                    None
                }
                (_, '\'') => None,
                (_, first) => {
                    let after = first.len_utf8();
                    if body.get(after) == Some(&b'\'') {
                        return Some(&body[after + 1..]);
                    }
                    // More than one character: the lexer reads an identifier's characters and
                    // then needs the quote.
                    let word = body[after..]
                        .iter()
                        .take_while(|&&c| c == b'_' || c.is_ascii_alphanumeric())
                        .count();
                    let close = after + word;
                    let starts_word = first == '_' || first.is_ascii_alphanumeric();
                    if starts_word && body.get(close) == Some(&b'\'') {
                        Some(&body[close + 1..])
                    } else {
                        None
                    }
                }
            }
        }
        _ => None,
    }
}

/// For `#*"..."#*` after the `r` of a raw literal, the bytes after the closing hashes, when there
/// are at most 255 hashes and the closing quote with as many hashes exists.
fn raw_quoted_end(bytes: &[u8]) -> Option<&[u8]> {
    let hashes = bytes.iter().take_while(|&&c| c == b'#').count();
    if hashes > 255 || bytes.get(hashes) != Some(&b'"') {
        return None;
    }
    let body = &bytes[hashes + 1..];
    (0..body.len())
        .find(|&i| {
            body[i] == b'"'
                && body.len() - i > hashes
                && body[i + 1..=i + hashes].iter().all(|&c| c == b'#')
        })
        .map(|i| &body[i + 1 + hashes..])
}

/// `::core::compile_error!{"message"}` at the call site.
fn compile_error(message: &str) -> TokenStream {
    let span = Span::call_site();
    let punct = |c, spacing| {
        let mut p = Punct::new(c, spacing);
        p.set_span(span);
        TokenTree::from(p)
    };
    let mut literal = Literal::string(message);
    literal.set_span(span);
    let mut braces = Group::new(Delimiter::Brace, TokenTree::from(literal).into());
    braces.set_span(span);
    let trees = vec![
        punct(':', Spacing::Joint),
        punct(':', Spacing::Alone),
        Ident::new("core", span).into(),
        punct(':', Spacing::Joint),
        punct(':', Spacing::Alone),
        Ident::new("compile_error", span).into(),
        punct('!', Spacing::Alone),
        braces.into(),
    ];
    trees.into_iter().collect()
}

#[cfg(test)]
mod tests {
    use super::*;

    #[test]
    fn literal_text_that_would_stop_the_compiler_is_refused() {
        let accepted = [
            "1",
            "-1",
            "1.5e-3f64",
            "0x1Fu8",
            "1_000usize",
            "'a'",
            "'\\''",
            "'\\\\'",
            "'/'",
            "'é'",
            "'\\u{1F600}'",
            "b'x'",
            "\"\"",
            "\"a\\\"b\"",
            "\"a\\\\\"",
            "\"multi\nline\"",
            "\"é\"",
            "r\"a\"",
            "r#\"a\"b\"#",
            "r##\"a\"#\"##",
            "br\"x\"",
            "b\"\\x00\"",
            "c\"c\"",
            "cr#\"d\"#",
            "\"a\"suffix",
        ];
        for text in accepted.iter() {
            assert!(is_literal_text(text), "refused {:?}", text);
        }
        let hashes = "#".repeat(256);
        let too_many_hashes = format!("r{}\"a\"{}", hashes, hashes);
        let refused = [
            "",
            "-",
            "-\"a\"",
            "\"abc",
            "\"abc\\\"",
            "'",
            "'''",
            "'a/'",
            "'a b'",
            "'\\n",
            "r#\"x\"",
            "r#\"x\"##",
            "r\"x",
            "b'",
            "1/*",
            "1 2",
            "abc",
            "true",
            "\"a\" b",
            "\"a\"é",
            "'a'b c",
            &too_many_hashes,
        ];
        for text in refused.iter() {
            assert!(!is_literal_text(text), "accepted {:?}", text);
        }
    }

    #[test]
    fn identifiers_take_non_ascii_characters_only_where_the_input_had_them() {
        let mut flat = Flat::new();
        flat.ident_starts.insert('ü');
        flat.ident_chars.extend(['ü', 'ö', 'ß'].iter());
        for name in ["a", "_", "_1", "A1", "ü", "üß", "_ö", "aö"].iter() {
            assert!(flat.is_identifier(name), "refused {:?}", name);
        }
        for name in ["", "1a", "a-b", "a b", "ö", "öa", "é", "a€", "'a"].iter() {
            assert!(!flat.is_identifier(name), "accepted {:?}", name);
        }
    }
}
