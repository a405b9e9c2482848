// Helpers shared by the engine's unit tests: source text in, tokens, parsed items, model records or
// a blamed source range out, and the refusals that both derives give alike. Whole expansions are
// compared in golden files (tests/golden, golden_test.cpp), not rebuilt here.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "diagnostic.hpp"
#include "lexer.hpp"
#include "syntax.hpp"
#include "token.hpp"

namespace tarvel::test {

// Fails the running test on every internal error the engine reports: the shipped derive answers
// one with a compile error, the tests must not let one pass.
inline void fail_on_internal_error(const std::string& message) { ADD_FAILURE() << message; }
inline const bool kInternalErrorsFailTests = (set_internal_error_hook(fail_on_internal_error), true);

// Lexes `source` (with `«»` as invisible groups); a lexing failure fails the calling test.
inline Lexed lex_ok(std::string_view source) {
  Lexed l = lex(source, LexOptions{.invisible_groups = true});
  if (l.error) ADD_FAILURE() << "lexing failed: " << l.error->message << "\n  in: " << source;
  return l;
}

// Compares a stream with the tokens of source text `expected` (lexed as lex_ok does) token by
// token: kind, text and delimiter always; spacing where the actual token is punctuation with the
// call-site span (the engine's own tokens, whose spacing is exact; copied source tokens keep the
// source's). Spans are not compared here.
inline ::testing::AssertionResult same_tokens(const TokenStream& actual, std::string_view expected_text) {
  const TokenStream expected = lex_ok(expected_text).tokens;
  uint32_t n = actual.size() < expected.size() ? actual.size() : expected.size();
  for (uint32_t i = 0; i < n; ++i) {
    const Token& a = actual[i];
    const Token& e = expected[i];
    bool same = a.kind == e.kind && actual.text_of(i) == expected.text_of(i);
    if (same && (a.kind == TokenKind::Open || a.kind == TokenKind::Close)) same = a.delim == e.delim;
    if (same && a.kind == TokenKind::Punct && a.span == kCallSite) same = a.spacing == e.spacing;
    if (!same) {
      return ::testing::AssertionFailure()
             << "first difference at token " << i << "\n  actual:   " << to_string(actual)
             << "\n  expected: " << to_string(expected);
    }
  }
  if (actual.size() != expected.size()) {
    return ::testing::AssertionFailure() << "lengths differ (" << actual.size() << " vs " << expected.size()
                                         << ")\n  actual:   " << to_string(actual)
                                         << "\n  expected: " << to_string(expected);
  }
  return ::testing::AssertionSuccess();
}

// The source text that the compiler underlines for spans `start` and `end`: their union, from the
// lower start to the higher end; "<call site>" when either is the call site; "<bad span>" when a
// handle is out of the table.
inline std::string source_range(const Lexed& l, std::string_view source, SpanId start, SpanId end) {
  if (start == kCallSite || end == kCallSite) return "<call site>";
  if (start >= l.spans.size() || end >= l.spans.size()) return "<bad span>";
  const SourceSpan& a = l.spans[start];
  const SourceSpan& b = l.spans[end];
  uint32_t lo = a.lo < b.lo ? a.lo : b.lo;
  uint32_t hi = a.hi > b.hi ? a.hi : b.hi;
  if (a.hi < a.lo || b.hi < b.lo || hi > source.size()) return "<bad span>";
  return std::string(source.substr(lo, hi - lo));
}

// The source text a Diagnostic blames.
inline std::string blamed(const Lexed& l, std::string_view source, const Diagnostic& d) {
  return source_range(l, source, d.start, d.end);
}

// A source text with its tokens and the item parsed from them.
struct Parsed {
  std::string source;
  Lexed lexed;
  DeriveItem item;
};

// Lexes (as lex_ok) and parses `source`; a parse failure fails the calling test and leaves `item`
// empty.
inline Parsed parse_ok(std::string source) {
  Parsed p;
  p.source = std::move(source);
  p.lexed = lex_ok(p.source);
  Expected<DeriveItem> item = parse_derive_item(p.lexed.tokens);
  if (item) {
    p.item = std::move(*item);
  } else {
    ADD_FAILURE() << "parsing failed: " << item.error().message << "\n  in: " << p.source;
  }
  return p;
}

// A derive driver: expand_derive_tosql or expand_derive_fromsql.
using Driver = Expected<TokenStream> (*)(DeriveItem);

// Parses the lexed item and runs `expand` on it; a parse failure fails the calling test and is
// returned as the result.
inline Expected<TokenStream> parse_and_expand(const Lexed& l, Driver expand) {
  Expected<DeriveItem> item = parse_derive_item(l.tokens);
  if (!item) {
    ADD_FAILURE() << "parse failed: " << item.error().message;
    return item.error();
  }
  return expand(std::move(*item));
}

// An input that a driver refuses, with the message it gives.
struct Refusal {
  std::string source;
  std::string message;
  // The blamed source text; empty for the whole source.
  std::string blamed = "";
};

// The refusals both drivers give alike: a flag on a shape it does not fit, and shapes that neither
// derive takes. `derive` ("ToSql" or "FromSql") names the derive in the shape message.
inline std::vector<Refusal> shared_refusals(std::string_view derive) {
  const std::string transparent = "#[tarvel(transparent)] may only be applied to single field tuple structs";
  const std::string mismatch = "#[tarvel(allow_mismatch)] may only be applied to enums";
  const std::string shape =
      "#[derive(" + std::string(derive) + ")] may only be applied to structs, single field tuple structs, and enums";
  return {
      {.source = "#[tarvel(transparent)] struct S(i32, i32);", .message = transparent},
      {.source = "#[tarvel(transparent)] struct S { x: i32 }", .message = transparent},
      {.source = "#[tarvel(transparent)] struct S;", .message = transparent},
      {.source = "#[tarvel(transparent)] struct S();", .message = transparent},
      {.source = "#[tarvel(transparent)] enum E { A }", .message = transparent},
      {.source = "#[tarvel(transparent)] union U { x: i32 }", .message = transparent},
      {.source = "#[tarvel(allow_mismatch)] struct S(i32);", .message = mismatch},
      {.source = "#[tarvel(allow_mismatch)] struct S { x: i32 }", .message = mismatch},
      {.source = "#[tarvel(allow_mismatch)] struct S;", .message = mismatch},
      {.source = "#[tarvel(allow_mismatch)] union U { x: i32 }", .message = mismatch},
      {.source = "struct S;", .message = shape},
      {.source = "pub(crate) struct S();", .message = shape},
      {.source = "struct S<T>(T, T) where T: Copy;", .message = shape},
      {.source = "union U { x: i32 }", .message = shape},
      // The only field of a transparent wrapper or a domain has its settings checked like any
      // field's, after the item's own checks.
      {.source = "struct W(#[tarvel(junk)] i32);", .message = "unknown override", .blamed = "junk"},
      {.source = "#[tarvel(transparent)] struct W(#[tarvel(rename_all = \"snake_case\")] i32);",
       .message = "rename_all is a container attribute",
       .blamed = "rename_all"},
      {.source = "struct W(#[tarvel(transparent, allow_mismatch)] i32);",
       .message = "#[tarvel(transparent)] is not allowed with #[tarvel(allow_mismatch)]",
       .blamed = "allow_mismatch"},
      {.source = "#[tarvel(transparent)] struct W(#[tarvel] i32);",
       .message = "expected a #[tarvel(...)]",
       .blamed = "tarvel"},
      {.source = "struct W(#[tarvel(name = 5)] i32);", .message = "expected a string literal", .blamed = "5"},
      {.source = "struct W(#[tarvel(name = x +)] i32);",
       .message = "unexpected end of input, expected an expression",
       .blamed = "(name = x +)"},
      {.source = "#[tarvel(allow_mismatch)] struct W(#[tarvel(junk)] i32);", .message = mismatch},
      {.source = "#[tarvel(transparent, name = \"x\")] struct W(#[tarvel(junk)] i32);",
       .message = "#[tarvel(transparent)] is not allowed with #[tarvel(name = \"...\")] or "
                  "#[tarvel(rename_all = \"...\")]"},
      {.source = "#[tarvel(junk)] struct W(#[tarvel(junk2)] i32);", .message = "unknown override", .blamed = "junk"},
  };
}

// Expects `expand` to refuse each case's source with the case's message, blaming its text.
inline void expect_refusals(const std::vector<Refusal>& cases, Driver expand) {
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.source);
    Lexed l = lex_ok(c.source);
    Expected<TokenStream> out = parse_and_expand(l, expand);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message, c.message);
    EXPECT_EQ(blamed(l, c.source, out.error()), c.blamed.empty() ? c.source : c.blamed);
  }
}

}  // namespace tarvel::test
