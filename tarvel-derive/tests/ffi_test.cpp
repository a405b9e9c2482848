// The compile-error rendering and the C ABI that the proc-macro calls: what crosses it, and that no
// input, however broken, gets anything but a well-formed answer.
#include "ffi.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib.hpp"
#include "support.hpp"

namespace tarvel {
namespace {

struct Want {
  TokenKind kind;
  std::string_view text = "";
  Spacing spacing = Spacing::Alone;
  SpanId span = kCallSite;
  Delim delim = Delim::Paren;
};

::testing::AssertionResult has_tokens(const TokenStream& s, const std::vector<Want>& expected) {
  if (s.size() != expected.size()) {
    return ::testing::AssertionFailure() << s.size() << " tokens instead of " << expected.size() << ": "
                                         << to_string(s);
  }
  for (uint32_t i = 0; i < s.size(); ++i) {
    const Token& t = s[i];
    const Want& e = expected[i];
    bool same = t.kind == e.kind && s.text_of(i) == e.text && t.span == e.span;
    if (t.kind == TokenKind::Punct) same = same && t.spacing == e.spacing;
    if (t.kind == TokenKind::Open || t.kind == TokenKind::Close) same = same && t.delim == e.delim;
    if (!same) {
      return ::testing::AssertionFailure() << "token " << i << " (`" << s.text_of(i) << "`, span " << t.span
                                           << ") differs in " << to_string(s);
    }
  }
  return ::testing::AssertionSuccess();
}

// `::core::compile_error!{ literal }` with the path and `!` at `start`, braces and literal at `end`.
std::vector<Want> compile_error_tokens(std::string_view literal, SpanId start, SpanId end) {
  return {
      {.kind = TokenKind::Punct, .text = ":", .spacing = Spacing::Joint, .span = start},
      {.kind = TokenKind::Punct, .text = ":", .spacing = Spacing::Alone, .span = start},
      {.kind = TokenKind::Ident, .text = "core", .span = start},
      {.kind = TokenKind::Punct, .text = ":", .spacing = Spacing::Joint, .span = start},
      {.kind = TokenKind::Punct, .text = ":", .spacing = Spacing::Alone, .span = start},
      {.kind = TokenKind::Ident, .text = "compile_error", .span = start},
      {.kind = TokenKind::Punct, .text = "!", .spacing = Spacing::Alone, .span = start},
      {.kind = TokenKind::Open, .span = end, .delim = Delim::Brace},
      {.kind = TokenKind::Literal, .text = literal, .span = end},
      {.kind = TokenKind::Close, .span = end, .delim = Delim::Brace},
  };
}

TEST(Render, PathAtTheStartSpanBracesAndMessageAtTheEndSpan) {
  struct Case {
    Diagnostic d;
    std::string_view literal;
  };
  const Case cases[] = {
      {{.message = "unknown override", .start = 4, .end = 4}, R"("unknown override")"},
      {{.message = "expected `,`, found \"x\"", .start = 2, .end = 17}, R"("expected `,`, found \"x\"")"},
      {{.message = "a\\b\nc", .start = 0, .end = 1}, R"("a\\b\nc")"},
      {{.message = "at the call site"}, R"("at the call site")"},
  };
  for (const Case& c : cases) {
    TokenStream out = render(c.d);
    EXPECT_TRUE(has_tokens(out, compile_error_tokens(c.literal, c.d.start, c.d.end))) << c.d.message;
    ASSERT_EQ(out.size(), 10u);
    EXPECT_EQ(out[7].match, 9u);
    EXPECT_EQ(out[9].match, 7u);
  }
}

TEST(Render, ParseFailureOfTheEntryPointIsRenderedAtTheBlamedToken) {
  // The parser's own message; what is fixed here is that the output is its rendering alone, at the
  // offending token.
  Lexed l = test::lex_ok("fn f() {}");
  for (Derive which : {Derive::ToSql, Derive::FromSql}) {
    Expected<TokenStream> expansion = expand(which, l.tokens);
    ASSERT_FALSE(expansion.ok());
    TokenStream out = render(expansion.error());
    ASSERT_EQ(out.size(), 10u) << to_string(out);
    EXPECT_TRUE(out.is_ident(5, "compile_error"));
    EXPECT_EQ(out[0].span, 0u);
    EXPECT_EQ(out[7].span, 0u);
  }
}

// A derive input built token by token the way the bridge builds one: one span handle per token
// (100 + its index, so handles are never token indices by accident), and text shared between
// tokens with the same text.
struct RawInput {
  std::vector<Token> tokens;
  std::string text = "unused text first;";
  std::vector<uint32_t> open;

  uint32_t add(TokenKind kind, std::string_view s, Spacing spacing = Spacing::Alone, Delim delim = Delim::Paren) {
    size_t off = s.empty() ? text.size() : text.find(s);
    if (off == std::string::npos) {
      off = text.size();
      text += s;
    }
    const auto i = static_cast<uint32_t>(tokens.size());
    tokens.push_back(Token{kind, delim, spacing, 0, static_cast<uint32_t>(off), static_cast<uint32_t>(s.size()),
                           100 + i, kNoToken});
    return i;
  }
  uint32_t ident(std::string_view s) { return add(TokenKind::Ident, s); }
  uint32_t punct(char c, Spacing spacing = Spacing::Alone) {
    return add(TokenKind::Punct, std::string_view(&c, 1), spacing);
  }
  uint32_t open_group(Delim d) {
    uint32_t i = add(TokenKind::Open, "", Spacing::Alone, d);
    open.push_back(i);
    return i;
  }
  uint32_t close_group() {
    uint32_t opener = open.back();
    open.pop_back();
    uint32_t i = add(TokenKind::Close, "", Spacing::Alone, tokens[opener].delim);
    tokens[opener].match = i;
    tokens[i].match = opener;
    return i;
  }
  TarvelInput view() const { return TarvelInput{tokens.data(), tokens.size(), text.data(), text.size()}; }
};

// `#[tarvel(<override>)] enum Mood { Happy, Sad }`; `*blamed` gets the override's token index.
RawInput mood_enum(std::string_view override_word = "", uint32_t* blamed = nullptr) {
  RawInput in;
  if (!override_word.empty()) {
    in.punct('#');
    in.open_group(Delim::Bracket);
    in.ident("tarvel");
    in.open_group(Delim::Paren);
    uint32_t i = in.ident(override_word);
    if (blamed != nullptr) *blamed = i;
    in.close_group();
    in.close_group();
  }
  in.ident("enum");
  in.ident("Mood");
  in.open_group(Delim::Brace);
  in.ident("Happy");
  in.punct(',');
  in.ident("Sad");
  in.close_group();
  return in;
}

// Releases the answer at the end of the test.
struct Answer {
  TarvelOutput out{};
  ~Answer() { tarvel_free(&out); }
};

// The answer holds only kinds, delimiters and spacings that exist, text inside its text, single
// punctuation characters and groups that pair up through their match indices.
::testing::AssertionResult well_formed(const TarvelOutput& out) {
  if (out.token_count > 0 && out.tokens == nullptr) return ::testing::AssertionFailure() << "no tokens";
  if (out.text_len > 0 && out.text == nullptr) return ::testing::AssertionFailure() << "no text";
  std::vector<size_t> open;
  for (size_t i = 0; i < out.token_count; ++i) {
    const Token& t = out.tokens[i];
    if (t.text_off > out.text_len || t.text_len > out.text_len - t.text_off) {
      return ::testing::AssertionFailure() << "token " << i << " has text outside the answer's text";
    }
    switch (t.kind) {
      case TokenKind::Ident:
      case TokenKind::Literal:
        if (t.text_len == 0) return ::testing::AssertionFailure() << "token " << i << " has no text";
        break;
      case TokenKind::Punct:
        if (t.text_len != 1 || t.spacing > Spacing::Joint) {
          return ::testing::AssertionFailure() << "token " << i << " is not one punctuation character";
        }
        break;
      case TokenKind::Open:
        if (t.delim > Delim::None) return ::testing::AssertionFailure() << "token " << i << " has no delimiter";
        open.push_back(i);
        break;
      case TokenKind::Close:
        if (open.empty()) return ::testing::AssertionFailure() << "token " << i << " closes no group";
        if (t.match != open.back() || out.tokens[open.back()].match != i ||
            t.delim != out.tokens[open.back()].delim) {
          return ::testing::AssertionFailure() << "token " << i << " does not pair with its opener";
        }
        open.pop_back();
        break;
      default:
        return ::testing::AssertionFailure() << "token " << i << " has an unknown kind";
    }
  }
  if (!open.empty()) return ::testing::AssertionFailure() << open.size() << " groups left open";
  return ::testing::AssertionSuccess();
}

// A copy of a well-formed answer as a stream.
TokenStream as_stream(const TarvelOutput& out) {
  TokenStream s;
  s.tokens.assign(out.tokens, out.tokens + out.token_count);
  if (out.text_len > 0) s.text.assign(out.text, out.text_len);
  return s;
}

// The answer for an internal failure: a compile error wholly at the call site, in static storage.
::testing::AssertionResult is_internal_error(const TarvelOutput& out) {
  ::testing::AssertionResult formed = well_formed(out);
  if (!formed) return formed;
  if (out.owner != nullptr) return ::testing::AssertionFailure() << "the answer was allocated";
  TokenStream s = as_stream(out);
  if (s.size() != 10) return ::testing::AssertionFailure() << "not one compile error: " << to_string(s);
  std::string literal(s.text_of(8));
  ::testing::AssertionResult shape = has_tokens(s, compile_error_tokens(literal, kCallSite, kCallSite));
  if (!shape) return shape;
  if (literal.rfind("\"tarvel-derive: internal error: ", 0) != 0) {
    return ::testing::AssertionFailure() << "unexpected message " << literal;
  }
  return ::testing::AssertionSuccess();
}

TEST(Ffi, DerivesBothTraitsFromTheBridgesBuffer) {
  RawInput in = mood_enum();
  const uint32_t mood = 1;
  ASSERT_EQ(in.text.substr(in.tokens[mood].text_off, in.tokens[mood].text_len), "Mood");
  const TarvelInput view = in.view();
  struct Case {
    uint32_t which;
    std::string_view trait;
  };
  for (Case c : {Case{TARVEL_DERIVE_TOSQL, "ToSql"}, Case{TARVEL_DERIVE_FROMSQL, "FromSql"}}) {
    Answer a;
    ASSERT_EQ(tarvel_derive(c.which, &view, &a.out), 0) << c.trait;
    ASSERT_TRUE(well_formed(a.out)) << c.trait;
    EXPECT_NE(a.out.owner, nullptr);
    TokenStream s = as_stream(a.out);
    EXPECT_TRUE(s.is_ident(0, "impl")) << to_string(s);
    bool names_trait = false;
    bool keeps_item_span = false;
    for (uint32_t i = 0; i < s.size(); ++i) {
      names_trait = names_trait || s.is_ident(i, c.trait);
      keeps_item_span = keeps_item_span || (s.is_ident(i, "Mood") && s[i].span == 100 + mood);
    }
    EXPECT_TRUE(names_trait) << to_string(s);
    EXPECT_TRUE(keeps_item_span) << "the item's identifier lost its span handle: " << to_string(s);
  }
}

TEST(Ffi, UserErrorIsACompileErrorAtTheBlamedTokensSpan) {
  uint32_t foo = 0;
  RawInput in = mood_enum("foo", &foo);
  const TarvelInput view = in.view();
  for (uint32_t which : {TARVEL_DERIVE_TOSQL, TARVEL_DERIVE_FROMSQL}) {
    Answer a;
    ASSERT_EQ(tarvel_derive(which, &view, &a.out), 0);
    ASSERT_TRUE(well_formed(a.out));
    EXPECT_TRUE(has_tokens(as_stream(a.out), compile_error_tokens(R"("unknown override")", 100 + foo, 100 + foo)));
  }
}

TEST(Ffi, MalformedInputGetsAnInternalErrorAtTheCallSite) {
  struct Case {
    std::string_view what;
    void (*spoil)(TarvelInput& view, std::vector<Token>& tokens);
    uint32_t which = TARVEL_DERIVE_TOSQL;
  };
  const Case cases[] = {
      {"unknown derive", [](TarvelInput&, std::vector<Token>&) {}, 2},
      {"tokens missing", [](TarvelInput& v, std::vector<Token>&) { v.tokens = nullptr; }},
      {"text missing", [](TarvelInput& v, std::vector<Token>&) { v.text = nullptr; }},
      {"text offset past the end",
       [](TarvelInput& v, std::vector<Token>& t) { t[1].text_off = static_cast<uint32_t>(v.text_len + 1); }},
      {"text running past the end",
       [](TarvelInput& v, std::vector<Token>& t) { t[1].text_len = static_cast<uint32_t>(v.text_len); }},
      {"text range wrapping around",
       [](TarvelInput&, std::vector<Token>& t) {
         t[1].text_off = 0xFFFFFFF0u;
         t[1].text_len = 0x20u;
       }},
      {"text shorter than the tokens need", [](TarvelInput& v, std::vector<Token>&) { v.text_len = 3; }},
      {"empty identifier", [](TarvelInput&, std::vector<Token>& t) { t[1].text_len = 0; }},
      {"unknown kind", [](TarvelInput&, std::vector<Token>& t) { t[1].kind = static_cast<TokenKind>(7); }},
      {"unknown delimiter", [](TarvelInput&, std::vector<Token>& t) { t[2].delim = static_cast<Delim>(9); }},
      {"unknown spacing", [](TarvelInput&, std::vector<Token>& t) { t[4].spacing = static_cast<Spacing>(2); }},
      {"punctuation of two characters", [](TarvelInput&, std::vector<Token>& t) { t[4].text_len = 2; }},
      {"more tokens than 32-bit indices reach",
       [](TarvelInput& v, std::vector<Token>&) { v.token_count = size_t{0xFFFFFFFFu}; }},
  };
  for (const Case& c : cases) {
    RawInput in = mood_enum();
    ASSERT_TRUE(in.tokens[2].kind == TokenKind::Open && in.tokens[4].kind == TokenKind::Punct);
    TarvelInput view = in.view();
    c.spoil(view, in.tokens);
    Answer a;
    EXPECT_NE(tarvel_derive(c.which, &view, &a.out), 0) << c.what;
    EXPECT_TRUE(is_internal_error(a.out)) << c.what;
  }

  Answer a;
  EXPECT_NE(tarvel_derive(TARVEL_DERIVE_FROMSQL, nullptr, &a.out), 0);
  EXPECT_TRUE(is_internal_error(a.out));
  RawInput in = mood_enum();
  const TarvelInput view = in.view();
  EXPECT_NE(tarvel_derive(TARVEL_DERIVE_TOSQL, &view, nullptr), 0);
}

TEST(Ffi, UnbalancedOrDeepInputStillGetsAWellFormedAnswer) {
  // Stray closers are dropped and open groups closed: `) ] enum E { A ( [`.
  RawInput unbalanced;
  unbalanced.add(TokenKind::Close, "", Spacing::Alone, Delim::Paren);
  unbalanced.add(TokenKind::Close, "", Spacing::Alone, Delim::Bracket);
  unbalanced.ident("enum");
  unbalanced.ident("E");
  unbalanced.open_group(Delim::Brace);
  unbalanced.ident("A");
  unbalanced.open_group(Delim::Paren);
  unbalanced.open_group(Delim::Bracket);

  // Far deeper nesting than any parser should recurse into: `struct S(((((...`.
  RawInput deep;
  deep.ident("struct");
  deep.ident("S");
  for (int i = 0; i < 200000; ++i) deep.open_group(Delim::Paren);

  // No tokens at all.
  RawInput empty;

  for (const RawInput* in : {&unbalanced, &deep, &empty}) {
    const TarvelInput view = in->view();
    for (uint32_t which : {TARVEL_DERIVE_TOSQL, TARVEL_DERIVE_FROMSQL}) {
      Answer a;
      int32_t status = tarvel_derive(which, &view, &a.out);
      EXPECT_TRUE(well_formed(a.out));
      if (status != 0) {
        EXPECT_TRUE(is_internal_error(a.out));
      }
    }
  }
}

TEST(Ffi, FreeingTwiceOrAStaticAnswerIsHarmless) {
  RawInput in = mood_enum();
  const TarvelInput view = in.view();
  TarvelOutput out{};
  ASSERT_EQ(tarvel_derive(TARVEL_DERIVE_TOSQL, &view, &out), 0);
  tarvel_free(&out);
  EXPECT_EQ(out.owner, nullptr);
  EXPECT_EQ(out.tokens, nullptr);
  EXPECT_EQ(out.token_count, 0u);
  tarvel_free(&out);

  TarvelOutput failed{};
  ASSERT_NE(tarvel_derive(TARVEL_DERIVE_TOSQL, nullptr, &failed), 0);
  tarvel_free(&failed);
  tarvel_free(&failed);
  tarvel_free(nullptr);
}

}  // namespace
}  // namespace tarvel
