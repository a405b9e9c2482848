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
//! the engine's answer back into tokens. The engine checks its answer before giving it (every
//! identifier and literal valid as it stands, groups paired); tokens it copied unchanged from the
//! input come back as the compiler's own token trees.

use std::os::raw::{c_char, c_void};
use std::{mem, slice};

use proc_macro::{Delimiter, Group, Ident, Literal, Punct, Spacing, Span, TokenStream, TokenTree};

/// Implements `tarvel_types::ToSql` for an enum, a domain, a composite or a transparent wrapper,
/// as its `#[tarvel(...)]` attributes say.
///
#[doc = include_str!("reference.md")]
#[proc_macro_derive(ToSql, attributes(tarvel))]
pub fn derive_tosql(input: TokenStream) -> TokenStream {
    expand(TARVEL_DERIVE_TOSQL, input)
}

/// Implements `tarvel_types::FromSql` for an enum, a domain, a composite or a transparent wrapper,
/// as its `#[tarvel(...)]` attributes say.
///
#[doc = include_str!("reference.md")]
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
/// An answer token that stands for the input's token tree under the token's span handle.
const KIND_INPUT_TREE: u8 = 5;

const DELIM_PAREN: u8 = 0;
const DELIM_BRACKET: u8 = 1;
const DELIM_BRACE: u8 = 2;
const DELIM_NONE: u8 = 3;

const SPACING_ALONE: u8 = 0;
const SPACING_JOINT: u8 = 1;

/// Input token flag: the bridge keeps this token's tree under its index (its span handle).
const FLAG_REUSABLE: u8 = 1;

/// The span handle of the call site; also "no token" in `matching`.
const NO_HANDLE: u32 = u32::MAX;

#[repr(C)]
#[derive(Clone, Copy)]
struct Token {
    kind: u8,
    delim: u8,
    spacing: u8,
    flags: u8,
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

// The layouts that ffi.cpp pins with static_asserts, pinned here too (`offset_of!` needs Rust 1.77).
const _: () = {
    const WORD: usize = mem::size_of::<usize>();
    assert!(mem::size_of::<Token>() == 20 && mem::align_of::<Token>() == 4);
    assert!(mem::offset_of!(Token, kind) == 0);
    assert!(mem::offset_of!(Token, delim) == 1);
    assert!(mem::offset_of!(Token, spacing) == 2);
    assert!(mem::offset_of!(Token, flags) == 3);
    assert!(mem::offset_of!(Token, text_off) == 4);
    assert!(mem::offset_of!(Token, text_len) == 8);
    assert!(mem::offset_of!(Token, span) == 12);
    assert!(mem::offset_of!(Token, matching) == 16);
    assert!(mem::size_of::<TarvelInput>() == 4 * WORD);
    assert!(mem::offset_of!(TarvelInput, tokens) == 0);
    assert!(mem::offset_of!(TarvelInput, token_count) == WORD);
    assert!(mem::offset_of!(TarvelInput, text) == 2 * WORD);
    assert!(mem::offset_of!(TarvelInput, text_len) == 3 * WORD);
    assert!(mem::size_of::<TarvelOutput>() == 5 * WORD);
    assert!(mem::offset_of!(TarvelOutput, tokens) == 0);
    assert!(mem::offset_of!(TarvelOutput, token_count) == WORD);
    assert!(mem::offset_of!(TarvelOutput, text) == 2 * WORD);
    assert!(mem::offset_of!(TarvelOutput, text_len) == 3 * WORD);
    assert!(mem::offset_of!(TarvelOutput, owner) == 4 * WORD);
};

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

/// The one compile error for an answer that the bridge cannot use. The engine checks its answer
/// before giving it, so this is reached only if the engine and the bridge disagree about the ABI.
const UNUSABLE_ANSWER: &str =
    "tarvel-derive: internal error: the derive engine's answer could not be used";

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
    rebuild(&answer.0, &flat).unwrap_or_else(|| compile_error(UNUSABLE_ANSWER))
}

/// The input as the engine's flat buffer, with the spans that its handles index and the token trees
/// that answers may name: a token's span handle is its own index.
struct Flat {
    tokens: Vec<Token>,
    text: String,
    spans: Vec<Span>,
    /// Per token, the compiler's tree for it: the whole group at an Open, nothing at a Close.
    trees: Vec<Option<TokenTree>>,
}

impl Flat {
    fn push(&mut self, kind: u8, delim: u8, spacing: u8, span: Span, tree: Option<TokenTree>) {
        self.push_text(kind, delim, spacing, self.text.len(), span, tree);
    }

    /// A token whose text was written into `text` from `text_off` on.
    fn push_text(
        &mut self,
        kind: u8,
        delim: u8,
        spacing: u8,
        text_off: usize,
        span: Span,
        tree: Option<TokenTree>,
    ) {
        self.tokens.push(Token {
            kind,
            delim,
            spacing,
            flags: FLAG_REUSABLE,
            text_off: text_off as u32,
            text_len: (self.text.len() - text_off) as u32,
            span: self.spans.len() as u32,
            matching: NO_HANDLE,
        });
        self.spans.push(span);
        self.trees.push(tree);
    }
}

/// Copies the compiler's token trees into the flat buffer, depth first, with an explicit stack so
/// that deep nesting cannot exhaust the thread's stack.
fn flatten(input: TokenStream) -> Flat {
    use std::fmt::Write as _;
    let mut flat = Flat {
        tokens: Vec::new(),
        text: String::new(),
        spans: Vec::new(),
        trees: Vec::new(),
    };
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
                    flat.push(KIND_CLOSE, delim, SPACING_ALONE, close_span, None);
                    flat.tokens[close].matching = open as u32;
                    trees = outer;
                    continue;
                }
                None => break,
            },
        };
        let text_off = flat.text.len();
        match tree {
            TokenTree::Group(ref group) => {
                let delim = match group.delimiter() {
                    Delimiter::Parenthesis => DELIM_PAREN,
                    Delimiter::Bracket => DELIM_BRACKET,
                    Delimiter::Brace => DELIM_BRACE,
                    Delimiter::None => DELIM_NONE,
                };
                let open = flat.tokens.len();
                let (span, close_span) = (group.span(), group.span_close());
                let inner = group.stream().into_iter();
                flat.push(KIND_OPEN, delim, SPACING_ALONE, span, Some(tree));
                stack.push((mem::replace(&mut trees, inner), open, close_span));
            }
            TokenTree::Ident(ref ident) => {
                // Writing into a String cannot fail.
                let _ = write!(flat.text, "{}", ident);
                let span = ident.span();
                flat.push_text(
                    KIND_IDENT,
                    DELIM_PAREN,
                    SPACING_ALONE,
                    text_off,
                    span,
                    Some(tree),
                );
            }
            TokenTree::Punct(ref punct) => {
                let spacing = match punct.spacing() {
                    Spacing::Joint => SPACING_JOINT,
                    Spacing::Alone => SPACING_ALONE,
                };
                flat.text.push(punct.as_char());
                let span = punct.span();
                flat.push_text(KIND_PUNCT, DELIM_PAREN, spacing, text_off, span, Some(tree));
            }
            TokenTree::Literal(ref literal) => {
                let _ = write!(flat.text, "{}", literal);
                let span = literal.span();
                flat.push_text(
                    KIND_LITERAL,
                    DELIM_PAREN,
                    SPACING_ALONE,
                    text_off,
                    span,
                    Some(tree),
                );
            }
        }
    }
    flat
}

/// The slice behind a pointer and length of the engine's answer; a null pointer or zero length is
/// the empty slice.
///
/// # Safety
/// A non-null, aligned `ptr` must point to `len` values that stay alive while the slice is used.
unsafe fn answer_slice<'a, T>(ptr: *const T, len: usize) -> Option<&'a [T]> {
    if ptr.is_null() || len == 0 {
        return Some(&[]);
    }
    let misaligned = ptr as usize & (mem::align_of::<T>() - 1) != 0;
    if misaligned || len > isize::MAX as usize / mem::size_of::<T>() {
        return None;
    }
    Some(slice::from_raw_parts(ptr, len))
}

/// The characters that `Punct::new` accepts.
const PUNCT_CHARS: &[u8] = b"=<>!~+-*/%^&|@.,;:#$?'";

/// Rebuilds the compiler's token trees from the engine's answer, with an explicit stack of the
/// groups still open. The engine has checked that every identifier and literal is valid as it
/// stands; what is checked here is only what keeps this loop in bounds (text ranges, known kinds,
/// input trees that exist, groups that pair), and any of it failing is `None`.
fn rebuild(answer: &TarvelOutput, flat: &Flat) -> Option<TokenStream> {
    // SAFETY: the engine keeps its answer alive until `tarvel_free`, which runs after this.
    let tokens = unsafe { answer_slice(answer.tokens, answer.token_count)? };
    let text = unsafe { answer_slice(answer.text as *const u8, answer.text_len)? };
    let text = std::str::from_utf8(text).ok()?;
    // The trees of every group still open, innermost last; per open group, where its trees start,
    // its delimiter and its span.
    let mut trees: Vec<TokenTree> = Vec::with_capacity(64);
    let mut stack: Vec<(usize, u8, Span)> = Vec::new();
    for token in tokens {
        let span = || {
            flat.spans
                .get(token.span as usize)
                .copied()
                .unwrap_or_else(Span::call_site)
        };
        let source = || {
            let start = token.text_off as usize;
            text.get(start..start.checked_add(token.text_len as usize)?)
        };
        match token.kind {
            KIND_INPUT_TREE => trees.push(flat.trees.get(token.span as usize)?.clone()?),
            KIND_IDENT => {
                let word = source()?;
                let ident = match word.strip_prefix("r#") {
                    Some(name) => Ident::new_raw(name, span()),
                    None => Ident::new(word, span()),
                };
                trees.push(ident.into());
            }
            KIND_PUNCT => {
                let c = match source()?.as_bytes() {
                    [c] if PUNCT_CHARS.contains(c) => *c as char,
                    _ => return None,
                };
                let spacing = match token.spacing {
                    SPACING_ALONE => Spacing::Alone,
                    SPACING_JOINT => Spacing::Joint,
                    _ => return None,
                };
                let mut punct = Punct::new(c, spacing);
                punct.set_span(span());
                trees.push(punct.into());
            }
            KIND_LITERAL => {
                let mut literal = source()?.parse::<Literal>().ok()?;
                literal.set_span(span());
                trees.push(literal.into());
            }
            KIND_OPEN => {
                delimiter(token.delim)?;
                stack.push((trees.len(), token.delim, span()));
            }
            KIND_CLOSE => {
                let (start, delim, open_span) = stack.pop()?;
                if delim != token.delim {
                    return None;
                }
                let mut group = Group::new(delimiter(delim)?, trees.drain(start..).collect());
                group.set_span(open_span);
                trees.push(group.into());
            }
            _ => return None,
        }
    }
    if !stack.is_empty() {
        return None;
    }
    Some(trees.into_iter().collect())
}

fn delimiter(code: u8) -> Option<Delimiter> {
    match code {
        DELIM_PAREN => Some(Delimiter::Parenthesis),
        DELIM_BRACKET => Some(Delimiter::Bracket),
        DELIM_BRACE => Some(Delimiter::Brace),
        DELIM_NONE => Some(Delimiter::None),
        _ => None,
    }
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
