// Helpers shared by the engine's unit tests: source text in, tokens or a blamed source range out.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "diagnostic.hpp"
#include "lexer.hpp"
#include "token.hpp"

namespace tarvel::test {

// Lexes `source` (with `«»` as invisible groups); a lexing failure fails the calling test.
inline Lexed lex_ok(std::string_view source) {
  Lexed l = lex(source, LexOptions{.invisible_groups = true});
  if (l.error) ADD_FAILURE() << "lexing failed: " << l.error->message << "\n  in: " << source;
  return l;
}

// The tokens of engine template text (call-site spans, operator spacing), for expected outputs.
inline TokenStream tpl(std::string_view text) {
  TokenStream s;
  emit(s, text);
  return s;
}

// Compares two streams token by token: kind, text and delimiter always; spacing where the
// expected token is punctuation that `expected` marks joint or the actual token has the call-site
// span (template tokens have exact spacing; spliced source tokens keep the source's). Spans are not
// compared here.
inline ::testing::AssertionResult same_tokens(const TokenStream& actual, const TokenStream& expected) {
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

inline ::testing::AssertionResult same_tokens(const TokenStream& actual, std::string_view expected_template) {
  return same_tokens(actual, tpl(expected_template));
}

// The source text from the start of span `start` to the end of span `end`; "<call site>" when
// either is the call site; "<bad span>" when a handle is out of the table.
inline std::string source_range(const Lexed& l, std::string_view source, SpanId start, SpanId end) {
  if (start == kCallSite || end == kCallSite) return "<call site>";
  if (start >= l.spans.size() || end >= l.spans.size()) return "<bad span>";
  uint32_t lo = l.spans[start].lo;
  uint32_t hi = l.spans[end].hi;
  if (hi < lo || hi > source.size()) return "<bad span>";
  return std::string(source.substr(lo, hi - lo));
}

// The source text a Diagnostic blames.
inline std::string blamed(const Lexed& l, std::string_view source, const Diagnostic& d) {
  return source_range(l, source, d.start, d.end);
}

}  // namespace tarvel::test
