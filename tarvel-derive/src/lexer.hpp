// Rust source text to tokens, for the expander CLI, the engine's tests and the fuzzer. The compiler
// lexes for the real derives; this lexer produces the same token model from text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "diagnostic.hpp"
#include "token.hpp"

namespace tarvel {

// A byte range [lo, hi) of the source text.
struct SourceSpan {
  uint32_t lo = 0;
  uint32_t hi = 0;
};

struct LexOptions {
  // Read `«` and `»` (U+00AB, U+00BB) as the opening and closing delimiters of an invisible group,
  // the kind that pasted macro fragments arrive in. For tests.
  bool invisible_groups = false;
};

// Lexed source: the tokens, the table that their span handles index, and the first lexing failure
// if there was one (then `tokens` is unusable; the error's span handles index `spans` too).
struct Lexed {
  TokenStream tokens;
  std::vector<SourceSpan> spans;
  std::optional<Diagnostic> error;
};

// Lexes `source` as the compiler would:
// - punctuation is joint when the next token follows it directly (no whitespace or comment between)
//   and is punctuation too; a lifetime, a literal or a doc comment is not punctuation, so the `&`
//   of `&'a` is alone;
// - `'a` (and `'r#a`) is a joint apostrophe and an identifier, each with its own span;
// - literal tokens keep their exact source text, a raw identifier its `r#`;
// - a group's opening token carries the whole group's span (opener through closer) and its closing
//   token the closer's span; every other token gets a span entry of its own, except that comments
//   are dropped and a documentation comment becomes `#[doc = "..."]` (`#![doc = "..."]` for an
//   inner one), all of whose tokens share one handle: the comment's span.
// A lexing failure (ill-formed UTF-8, an unterminated literal or comment, an unbalanced delimiter, a
// stray character, a malformed number) sets `error`; lexing stops at the first one.
Lexed lex(std::string_view source, LexOptions options = {});

// Whether `text` is exactly one literal token as `lex` reads it (a number, or a character, byte,
// string, byte string or C string literal, plain or raw, with any suffix), nothing before or after.
bool lexes_as_one_literal(std::string_view text);

}  // namespace tarvel
