// libFuzzer target: source bytes -> lexer -> both derives.
//
// The first byte picks the lexer options (bit 0: `«` and `»` as invisible group delimiters); the
// rest is the source text. The seed files in corpus/ start with a line break (plain lexing) or a
// tab (invisible groups), so they read as Rust.
//
// Whatever the bytes, the lexer's answer and each derive's answer must be well-formed streams:
// every group opener paired with a closer of its delimiter, properly nested, and every token's text
// inside the text pool. Span handles (the lexer's, and those the derives copy into their answers)
// must index the lexer's span table and lie inside the source. Anything else (a crash, a sanitizer
// report, an uncaught exception, a hang) is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lexer.hpp"
#include "lib.hpp"
#include "token.hpp"

namespace {

using tarvel::Delim;
using tarvel::SpanId;
using tarvel::Token;
using tarvel::TokenKind;
using tarvel::TokenStream;

[[noreturn]] void fail(const char* what, uint32_t index) {
  std::fprintf(stderr, "fuzz_derive: %s (at index %u)\n", what, index);
  std::abort();
}

void check_well_formed(const TokenStream& s, const char* who) {
  uint32_t bad = tarvel::first_malformed(s);
  if (bad != tarvel::kNoToken) fail(who, bad);
}

void check_span(const tarvel::Lexed& l, size_t source_size, SpanId id, const char* who) {
  if (id == tarvel::kCallSite) return;
  if (id >= l.spans.size()) fail(who, id);
  const tarvel::SourceSpan& sp = l.spans[id];
  if (sp.lo > sp.hi || sp.hi > source_size) fail(who, id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // An engine invariant that fails is a finding, though the derive answers it with a compile error.
  tarvel::set_internal_error_hook([](const std::string& message) { fail(message.c_str(), 0); });
  tarvel::LexOptions options;
  options.invisible_groups = (data[0] & 1) != 0;
  const std::string_view source(reinterpret_cast<const char*>(data + 1), size - 1);

  tarvel::Lexed lexed = tarvel::lex(source, options);
  check_well_formed(lexed.tokens, "lexer answer is not well formed");
  if (lexed.error) {
    check_span(lexed, source.size(), lexed.error->start, "lexer error span out of range");
    check_span(lexed, source.size(), lexed.error->end, "lexer error span out of range");
    return 0;
  }
  for (uint32_t i = 0; i < lexed.tokens.size(); ++i) {
    check_span(lexed, source.size(), lexed.tokens[i].span, "token span out of range");
  }

  // The answer the C ABI gives: the expansion, or the rendered compile error.
  auto answer = [&](tarvel::Derive which) {
    tarvel::Expected<TokenStream> out = tarvel::expand(which, lexed.tokens);
    return out ? std::move(*out) : tarvel::render(out.error());
  };
  const TokenStream tosql = answer(tarvel::Derive::ToSql);
  check_well_formed(tosql, "ToSql answer is not well formed");
  const TokenStream fromsql = answer(tarvel::Derive::FromSql);
  check_well_formed(fromsql, "FromSql answer is not well formed");
  // An answer's tokens carry the call-site span or handles copied from the input.
  for (const TokenStream* out : {&tosql, &fromsql}) {
    for (uint32_t i = 0; i < out->size(); ++i) check_span(lexed, source.size(), (*out)[i].span, "answer span out of range");
  }
  // Printing walks every token of an answer too.
  (void)tarvel::to_string(tosql);
  (void)tarvel::to_string(fromsql);
  return 0;
}
