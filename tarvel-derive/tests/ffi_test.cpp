// The compile-error rendering and the C ABI that the proc-macro calls: what crosses it, and that no
// input, however broken, gets anything but a well-formed answer.
#include "ffi.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib.hpp"
#include "support.hpp"

namespace tarvel {
namespace {

// One expected token. The defaults fit the common case, so an entry spells out only what differs;
// spacing counts for punctuation alone and the delimiter for opening and closing tokens alone.
struct Want {
  TokenKind kind;
  std::string_view text = "";
  Spacing spacing = Spacing::Alone;
  SpanId span = kCallSite;
  Delim delim = Delim::Paren;
};

::testing::AssertionResult has_tokens(const TokenStream& s, const std::vector<Want>& expected) {
  // The sizes are compared first, which keeps the loop below from indexing past the end of
  // `expected`.
  if (s.size() != expected.size()) {
    return ::testing::AssertionFailure() << s.size() << " tokens instead of " << expected.size() << ": "
                                         << to_string(s);
  }
  for (uint32_t i = 0; i < s.size(); ++i) {
    const Token& t = s[i];
    const Want& e = expected[i];
    bool same = t.kind == e.kind && s.text_of(i) == e.text && t.span == e.span;
    // Spacing and delimiter are compared just for the kinds that give them a meaning, so a
    // leftover value in another token's field does not fail the test.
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
  // Ten tokens in a fixed order, which other tests rely on: the name `compile_error` is at index
  // 5, the opening brace at 7, the literal at 8 and the closing brace at 9. The first colon of
  // each pair is Joint so that the two read as one `::`.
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
  // The literals are Rust source text, so a quote, a backslash and a line break in the message
  // each have to come out escaped. A raw line break in the message becomes the two characters
  // `\n`.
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
    // has_tokens does not look at match indices, so the pairing of the braces at 7 and 9 is
    // checked here in both directions.
    EXPECT_EQ(out[7].match, 9u);
    EXPECT_EQ(out[9].match, 7u);
  }
}

TEST(Render, ParseFailureOfTheEntryPointIsRenderedAtTheBlamedToken) {
  // The parser's own message; what is fixed here is that the output is its rendering alone, at the
  // offending token.
  Lexed l = test::lex_ok("fn f() {}");
  // A function is no input for either derive, so both must fail while parsing and give the same
  // kind of answer.
  for (Derive which : {Derive::ToSql, Derive::FromSql}) {
    Expected<TokenStream> expansion = expand(which, l.tokens);
    ASSERT_FALSE(expansion.ok());
    TokenStream out = render(expansion.error());
    ASSERT_EQ(out.size(), 10u) << to_string(out);
    EXPECT_TRUE(out.is_ident(5, "compile_error"));
    // Index 0 is the first colon of the path and index 7 the opening brace, so these two cover the
    // start and the end of the blamed range, both at the token `fn`.
    EXPECT_EQ(out[0].span, 0u);
    EXPECT_EQ(out[7].span, 0u);
  }
}

// A derive input built token by token the way the bridge builds one: one span handle per token
// (100 + its index, so handles are never token indices by accident), and text shared between
// tokens with the same text.
struct RawInput {
  std::vector<Token> tokens;
  // The pool starts with text that the tokens do not need, so the first new word lands at offset
  // 18 and code that ignores offsets would read the wrong characters.
  std::string text = "unused text first;";
  // Indices of the groups that are still open, innermost last; close_group takes its partner from
  // here.
  std::vector<uint32_t> open;

  // Appends one token and returns its index. Text that already occurs anywhere in the pool is
  // reused, even inside a longer word. For mood_enum() without an override, `enum` lands at 18,
  // `Mood` at 22, `Happy` at 26, the comma at 31 and `Sad` at 32, for 35 bytes in all.
  uint32_t add(TokenKind kind, std::string_view s, Spacing spacing = Spacing::Alone, Delim delim = Delim::Paren) {
    // Tokens without text get the end of the pool as offset and length 0, which is still a valid
    // empty range.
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
    // The view refers to the parameter `c` and is valid just for this call, which is enough
    // because add copies the character into the pool.
    return add(TokenKind::Punct, std::string_view(&c, 1), spacing);
  }
  uint32_t open_group(Delim d) {
    // The opener has no partner yet. Its match index stays kNoToken unless close_group is called
    // for it, which is how the tests build groups that are left open.
    uint32_t i = add(TokenKind::Open, "", Spacing::Alone, d);
    open.push_back(i);
    return i;
  }
  uint32_t close_group() {
    // There must be an open group, as back() on an empty vector is undefined; stray closers are
    // therefore added through add.
    uint32_t opener = open.back();
    open.pop_back();
    uint32_t i = add(TokenKind::Close, "", Spacing::Alone, tokens[opener].delim);
    // Both ends are linked to each other by index, and the closer takes its opener's delimiter, so
    // groups built through this pair of methods always agree.
    tokens[opener].match = i;
    tokens[i].match = opener;
    return i;
  }
  // The view borrows the vector and the string. Adding a token afterwards may move either buffer
  // and leave the view dangling, so take it once the input is complete.
  TarvelInput view() const { return TarvelInput{tokens.data(), tokens.size(), text.data(), text.size()}; }
};

// `#[tarvel(<override>)] enum Mood { Happy, Sad }`; `*blamed` gets the override's token index.
RawInput mood_enum(std::string_view override_word = "", uint32_t* blamed = nullptr) {
  // Without an override, `Mood` is token 1, the opening brace 2 and the comma 4, positions that
  // other tests use directly. With an override the attribute comes first and its word is token 4,
  // so its span handle is 104.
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
  // Zeroed at the start, so that the destructor has a defined value to release even if a test
  // returns before the answer is filled in. Do not copy an Answer, since both copies would release
  // the same owner.
  TarvelOutput out{};
  ~Answer() { tarvel_free(&out); }
};

// The answer holds only kinds, delimiters and spacings that exist, text inside its text, single
// punctuation characters and groups that pair up through their match indices.
::testing::AssertionResult well_formed(const TarvelOutput& out) {
  // A null pointer is accepted together with a count of zero, so an empty answer passes.
  if (out.token_count > 0 && out.tokens == nullptr) return ::testing::AssertionFailure() << "no tokens";
  if (out.text_len > 0 && out.text == nullptr) return ::testing::AssertionFailure() << "no text";
  std::vector<size_t> open;
  for (size_t i = 0; i < out.token_count; ++i) {
    const Token& t = out.tokens[i];
    // The offset is checked first so that the subtraction cannot wrap. Adding the two 32-bit
    // values instead could wrap to a small number and let a bad range through.
    if (t.text_off > out.text_len || t.text_len > out.text_len - t.text_off) {
      return ::testing::AssertionFailure() << "token " << i << " has text outside the answer's text";
    }
    switch (t.kind) {
      case TokenKind::Ident:
      case TokenKind::Literal:
        if (t.text_len == 0) return ::testing::AssertionFailure() << "token " << i << " has no text";
        break;
      case TokenKind::Punct:
        // Joint is the highest spacing that is accepted, so a larger raw value in the byte is
        // caught here; the delimiter check for openers works the same way.
        if (t.text_len != 1 || t.spacing > Spacing::Joint) {
          return ::testing::AssertionFailure() << "token " << i << " is not one punctuation character";
        }
        break;
      case TokenKind::Open:
        if (t.delim > Delim::None) return ::testing::AssertionFailure() << "token " << i << " has no delimiter";
        open.push_back(i);
        break;
      case TokenKind::Close:
        // This has to come before the next check, which reads the innermost open group.
        if (open.empty()) return ::testing::AssertionFailure() << "token " << i << " closes no group";
        // The closer must name the innermost opener, that opener must name the closer, and both
        // must have the same delimiter, so crossed groups such as `( [ ) ]` fail.
        if (t.match != open.back() || out.tokens[open.back()].match != i ||
            t.delim != out.tokens[open.back()].delim) {
          return ::testing::AssertionFailure() << "token " << i << " does not pair with its opener";
        }
        open.pop_back();
        break;
      // Input trees end up here as well, so an answer that passes consists of the five ordinary
      // kinds and names no part of the input.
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
  // The whole answer is copied from its first token on, so the match indices stay right without
  // any adjustment.
  s.tokens.assign(out.tokens, out.tokens + out.token_count);
  // Skipped for empty text, whose pointer may be null.
  if (out.text_len > 0) s.text.assign(out.text, out.text_len);
  return s;
}

// The answer for an internal failure: a compile error wholly at the call site, in static storage.
::testing::AssertionResult is_internal_error(const TarvelOutput& out) {
  ::testing::AssertionResult formed = well_formed(out);
  if (!formed) return formed;
  // An answer without an owner has nothing to release, which is what marks static storage here.
  if (out.owner != nullptr) return ::testing::AssertionFailure() << "the answer was allocated";
  TokenStream s = as_stream(out);
  if (s.size() != 10) return ::testing::AssertionFailure() << "not one compile error: " << to_string(s);
  // The message varies from case to case, so the answer's own literal at index 8 is used as the
  // expected one; the shape and spans are checked against it, and then just its beginning.
  std::string literal(s.text_of(8));
  ::testing::AssertionResult shape = has_tokens(s, compile_error_tokens(literal, kCallSite, kCallSite));
  if (!shape) return shape;
  // Searching backwards from position 0 can match at the very start alone, so this is a prefix
  // test.
  if (literal.rfind("\"tarvel-derive: internal error: ", 0) != 0) {
    return ::testing::AssertionFailure() << "unexpected message " << literal;
  }
  return ::testing::AssertionSuccess();
}

TEST(Ffi, DerivesBothTraitsFromTheBridgesBuffer) {
  RawInput in = mood_enum();
  // The position of `Mood` in mood_enum(), whose span handle is therefore 101; the assertion below
  // it guards against a change in the builder.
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
    // A successful expansion is allocated for the caller, in contrast to the answer for an
    // internal failure, so it has an owner until tarvel_free is called.
    EXPECT_NE(a.out.owner, nullptr);
    TokenStream s = as_stream(a.out);
    EXPECT_TRUE(s.is_ident(0, "impl")) << to_string(s);
    bool names_trait = false;
    bool keeps_item_span = false;
    for (uint32_t i = 0; i < s.size(); ++i) {
      names_trait = names_trait || s.is_ident(i, c.trait);
      // Finding `Mood` is not enough: it also has to carry handle 101, or the compiler could not
      // point errors at the user's own identifier.
      keeps_item_span = keeps_item_span || (s.is_ident(i, "Mood") && s[i].span == 100 + mood);
    }
    EXPECT_TRUE(names_trait) << to_string(s);
    EXPECT_TRUE(keeps_item_span) << "the item's identifier lost its span handle: " << to_string(s);
  }
}

TEST(Ffi, UserErrorIsACompileErrorAtTheBlamedTokensSpan) {
  uint32_t foo = 0;
  // `foo` is token 4 of this input, so every token of the answer is expected at handle 104.
  RawInput in = mood_enum("foo", &foo);
  const TarvelInput view = in.view();
  for (uint32_t which : {TARVEL_DERIVE_TOSQL, TARVEL_DERIVE_FROMSQL}) {
    Answer a;
    // The status is 0 although the derive was refused: an error in the user's code is a normal
    // answer, and other values are kept for internal failures.
    ASSERT_EQ(tarvel_derive(which, &view, &a.out), 0);
    ASSERT_TRUE(well_formed(a.out));
    EXPECT_TRUE(has_tokens(as_stream(a.out), compile_error_tokens(R"("unknown override")", 100 + foo, 100 + foo)));
  }
}

TEST(Ffi, MalformedInputGetsAnInternalErrorAtTheCallSite) {
  struct Case {
    std::string_view what;
    // Damages one input in place. The view already points at the vector's elements, so writing to
    // an element is visible through it; adding or removing elements could leave the view pointing
    // at freed memory.
    void (*spoil)(TarvelInput& view, std::vector<Token>& tokens);
    uint32_t which = TARVEL_DERIVE_TOSQL;
  };
  // The indices used below are those of mood_enum(): 1 is `Mood`, 2 the opening brace and 4 the
  // comma.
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
         // In 32 bits, 0xFFFFFFF0 plus 0x20 wraps to 0x10, which lies inside the 35 bytes of text.
         // A check that just adds offset and length would accept this range.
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
    // Every case gets a fresh input, so the damage of one cannot hide or cause the failure of the
    // next.
    RawInput in = mood_enum();
    // Guards the hard-coded indices: should the builder change, the delimiter and spacing cases
    // would otherwise spoil tokens for which those fields mean nothing.
    ASSERT_TRUE(in.tokens[2].kind == TokenKind::Open && in.tokens[4].kind == TokenKind::Punct);
    TarvelInput view = in.view();
    // The view is taken first because some cases change the view itself and others derive their
    // bad value from its text length.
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
  // Without a place for the answer there is no compile error to inspect, so the status is all that
  // can be checked.
  EXPECT_NE(tarvel_derive(TARVEL_DERIVE_TOSQL, &view, nullptr), 0);
}

TEST(Ffi, UnbalancedOrDeepInputStillGetsAWellFormedAnswer) {
  // Stray closers are dropped and open groups closed: `) ] enum E { A ( [`.
  RawInput unbalanced;
  // Added directly because close_group needs an opener. Both closers come before any group, so
  // they have no partner at all.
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
  // The groups stay open, so the input is unbalanced as well as deep; a reader that recursed once
  // per group could run out of stack here.
  for (int i = 0; i < 200000; ++i) deep.open_group(Delim::Paren);

  // No tokens at all.
  RawInput empty;

  // The last input has no tokens but still has the pool's initial text, so zero tokens must be
  // handled apart from zero text.
  for (const RawInput* in : {&unbalanced, &deep, &empty}) {
    const TarvelInput view = in->view();
    for (uint32_t which : {TARVEL_DERIVE_TOSQL, TARVEL_DERIVE_FROMSQL}) {
      Answer a;
      // The status is left open, as it may be a compile error from the parser or an internal
      // failure. Either way the answer has to be well formed, and a non-zero status has to come
      // with the internal error's fixed shape.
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
  // Releasing also clears the answer. The second call below therefore finds no owner, which is
  // what makes it harmless.
  EXPECT_EQ(out.owner, nullptr);
  EXPECT_EQ(out.tokens, nullptr);
  EXPECT_EQ(out.token_count, 0u);
  tarvel_free(&out);

  TarvelOutput failed{};
  // A null input gives the answer in static storage, which has no owner, so releasing it any
  // number of times must leave that storage alone.
  ASSERT_NE(tarvel_derive(TARVEL_DERIVE_TOSQL, nullptr, &failed), 0);
  tarvel_free(&failed);
  tarvel_free(&failed);
  tarvel_free(nullptr);
}

// ---- the answer's rules, and input trees ----

TEST(AnswerRules, LiteralTextIsExactlyOneLiteral) {
  // Besides plain numbers, characters and strings, the list covers the places where the end of a
  // literal is easy to miss: escaped quotes, a quote inside `r#"a"b"#`, a `"#` inside a literal
  // with two hashes, and a suffix after the closing quote.
  const std::string_view accepted[] = {
      "1",       "1.5e-3f64",   "0x1Fu8",      "1_000usize", "'a'",     R"('\'')",    R"('\\')",
      "'/'",     "'é'",         R"('\u{1F600}')", "b'x'",   R"("")",     R"("a\"b")",  R"("a\\")",
      "\"multi\nline\"", "\"é\"", R"(r"a")",   R"(r#"a"b"#)", R"(r##"a"#"##)", R"(br"x")", R"(b"\x00")",
      R"(c"c")", R"(cr#"d"#)",  R"("a"suffix)",
  };
  for (std::string_view text : accepted) EXPECT_TRUE(is_literal_text(text)) << text;
  // Rust allows at most 255 hashes around a raw string, so 256 is the first count that has to fail
  // even though both sides agree.
  const std::string hashes(256, '#');
  const std::string too_many_hashes = "r" + hashes + "\"a\"" + hashes;
  // A negative number is two tokens to the compiler's lexer; the engine makes none.
  const std::string_view refused[] = {
      "",       "-",        "-1",      R"(-"a")", R"("abc)", R"("abc\")", "'",       "'''",   "'a/'",
      "'a b'",  R"('\n)",   R"(r#"x")", R"(r#"x"##)", R"(r"x)", "b'",     "1/*",     "1 2",   "abc",
      "true",   R"("a" b)", "\"a\"é",  "'a'b c",  " 1",      "1 ",       "r#x",     too_many_hashes,
  };
  for (std::string_view text : refused) EXPECT_FALSE(is_literal_text(text)) << text;
}

TEST(AnswerRules, IdentifiersTakeNonAsciiCharactersOnlyWhereTheInputHasThem) {
  // The input's identifiers: `üx` (ü starts one), `aöß`, and a raw `r#çy`.
  RawInput in;
  in.ident("üx");
  in.ident("aöß");
  in.ident("r#çy");
  const TarvelInput view = in.view();
  const std::string_view accepted[] = {"a", "_", "_1", "A1", "r#a", "r#match", "ü", "üß", "_ö", "aö", "ç", "__üx"};
  for (std::string_view word : accepted) EXPECT_TRUE(is_answer_identifier(word, view)) << word;
  const std::string_view refused[] = {"",       "1a",     "a-b",     "a b",    "ö",      "öa",   "é",
                                      "a€",     "'a",     "r#",      "r#_",    "r#crate", "r#self", "r#Self",
                                      "r#super", "$crate", "a\xFF", "r#r#a"};
  for (std::string_view word : refused) EXPECT_FALSE(is_answer_identifier(word, view)) << word;
  EXPECT_TRUE(is_plain_identifier("r#type"));
  EXPECT_FALSE(is_plain_identifier("ü"));

  // Many characters, in no order and some repeated: the sets searched are sorted and deduplicated.
  const Lexed many = test::lex_ok("enum \u00ff { \u0436, \u00fc, a\u00e9, \u03a9z, \u00fc2, \u65e5\u672c, "
                                  "r#\u0436\u00fc, \u00e0\u00fc\u0436, zz\u00ff }");
  const std::vector<Token> buffer = bridge_buffer(many.tokens);
  const TarvelInput many_view{buffer.data(), buffer.size(), many.tokens.text.data(), many.tokens.text.size()};
  const std::pair<std::string_view, bool> cases[] = {
      {"__\u00fc", true},  {"\u0436\u00fc", true},  {"\u00ff", true},  {"\u03a9", true},
      {"\u00e0", true},    {"x\u672c\u65e5", true}, {"\u65e5", true}, {"a\u00e9\u00e9\u0436", true},
      {"\u00e9", false},   {"\u672c", false},        {"\u00df", false}, {"a\u00df", false},
      {"\u00fd", false},   {"\u0437", false},
  };
  for (const auto& [word, ok] : cases) EXPECT_EQ(is_answer_identifier(word, many_view), ok) << word;
}

// The answer with every input tree it names replaced by the input's tokens for it: what the bridge
// rebuilds, as a stream to compare with the engine's own.
TokenStream with_input_trees(const TarvelOutput& out, const TokenStream& input) {
  TokenStream s;
  for (size_t i = 0; i < out.token_count; ++i) {
    const Token& t = out.tokens[i];
    if (static_cast<uint8_t>(t.kind) == TARVEL_KIND_INPUT_TREE) {
      // For an input tree the span field holds the index of its first input token. next() gives
      // the index after the tree, so a group is copied up to and including its closer.
      s.append(input, Range{t.span, input.next(t.span)});
    } else if (t.kind == TokenKind::Open) {
      // Groups are opened and closed again on the new stream, because each expanded tree shifts
      // the tokens after it and the answer's match indices would no longer fit.
      s.open(t.delim, t.span);
    } else if (t.kind == TokenKind::Close) {
      s.close(t.span);
    } else {
      const std::string_view text(out.text + t.text_off, t.text_len);
      if (t.kind == TokenKind::Ident) s.push_ident(text, t.span);
      if (t.kind == TokenKind::Literal) s.push_literal(text, t.span);
      if (t.kind == TokenKind::Punct) s.push_punct(text[0], t.spacing, t.span);
    }
  }
  return s;
}

TEST(Ffi, UnchangedInputTokensComeBackAsInputTrees) {
  // Identifiers, a whole group `(i32, String)` as a field type, a generic parameter with a bound,
  // and a non-ASCII field name that FromSql turns into a temporary `__ü` of its own.
  const Lexed l =
      test::lex_ok(R"(#[tarvel(name = "pair")] struct Pair<T: Clone> { first: (i32, String), ü: Vec<T>, })");
  TokenStream input = l.tokens;
  // The buffer is made before the spans are overwritten below. From then on `input` has the token
  // index as span, so the expansion made from it can be compared with the rebuilt answer span by
  // span.
  const std::vector<Token> buffer = bridge_buffer(input);
  for (uint32_t i = 0; i < input.size(); ++i) input.tokens[i].span = i;
  const TarvelInput view{buffer.data(), buffer.size(), input.text.data(), input.text.size()};
  for (uint32_t which : {TARVEL_DERIVE_TOSQL, TARVEL_DERIVE_FROMSQL}) {
    Answer a;
    ASSERT_EQ(tarvel_derive(which, &view, &a.out), 0);
    // A result equal to the token count means that no unusable token was found. This check knows
    // input trees, which well_formed would refuse as an unknown kind.
    ASSERT_EQ(first_unusable(a.out, buffer.size()), a.out.token_count);
    size_t trees = 0;
    size_t groups = 0;
    for (size_t i = 0; i < a.out.token_count; ++i) {
      const Token& t = a.out.tokens[i];
      if (static_cast<uint8_t>(t.kind) != TARVEL_KIND_INPUT_TREE) continue;
      ++trees;
      // A tree that starts at an opening token stands for the whole group, so counting openers
      // counts the groups that were copied in one piece.
      groups += input[t.span].kind == TokenKind::Open ? 1 : 0;
    }
    EXPECT_GT(trees, 10u);
    EXPECT_GE(groups, 1u) << "the field type `(i32, String)` is copied whole";
    // Rebuilt with the input's tokens, the answer is the engine's own expansion, spans included.
    const Expected<TokenStream> expansion =
        expand(which == TARVEL_DERIVE_TOSQL ? Derive::ToSql : Derive::FromSql, input);
    ASSERT_TRUE(expansion);
    const TokenStream& engine = *expansion;
    // Putting the named input tokens back must undo the shortening completely; a tree with a wrong
    // index or extent shows up as a difference in size or in a single token.
    const TokenStream rebuilt = with_input_trees(a.out, input);
    ASSERT_EQ(rebuilt.size(), engine.size()) << to_string(rebuilt);
    for (uint32_t i = 0; i < engine.size(); ++i) {
      const Token& e = engine[i];
      const Token& r = rebuilt[i];
      ASSERT_TRUE(e.kind == r.kind && e.span == r.span && e.spacing == r.spacing && e.delim == r.delim &&
                  engine.text_of(i) == rebuilt.text_of(i))
          << "token " << i << " of " << to_string(engine);
    }
  }
}

TEST(Ffi, InputThatNeededRepairNamesNoInputTrees) {
  // A stray closer first: the engine's token indices no longer agree with the buffer's.
  RawInput in;
  // The closer takes index 0 in the buffer. Once it is dropped, `enum` is token 0 for the engine
  // but still 1 in the buffer, so an index from one would name the wrong token in the other.
  in.add(TokenKind::Close, "", Spacing::Alone, Delim::Paren);
  const RawInput mood = mood_enum();
  for (const Token& t : mood.tokens) {
    Token copy = t;
    // Both pools are joined, with the copied one second, so its offsets move by the length of the
    // first. That length must not change during the loop, which is why the text is appended
    // afterwards.
    copy.text_off += static_cast<uint32_t>(in.text.size());
    // One token was put in front, so each partner is one place further on; kNoToken is a marker
    // and must not be shifted.
    if (copy.match != kNoToken) copy.match += 1;
    in.tokens.push_back(copy);
  }
  in.text += mood.text;
  for (uint32_t i = 0; i < in.tokens.size(); ++i) {
    in.tokens[i].span = i;
    // Every token is marked as reusable, so if no input tree appears, the reason is the repair and
    // not a missing mark.
    in.tokens[i].flags = kReusable;
  }
  const TarvelInput view = in.view();
  Answer a;
  ASSERT_EQ(tarvel_derive(TARVEL_DERIVE_TOSQL, &view, &a.out), 0);
  // well_formed refuses the input tree kind, so passing it shows that the answer spells out all of
  // its tokens.
  ASSERT_TRUE(well_formed(a.out));
}

TEST(AnswerRules, CopiesBecomeInputTreesAndEverythingElseIsChecked) {
  // The input as the ABI entry reads it: every token reusable, its span handle its index.
  const Lexed l = test::lex_ok("enum Mood { Happy, Sad }");
  // `input` is the engine's side, with indices as spans and the reusable mark, and the answers are
  // built from it; the view over `buffer` is the bridge's side, against which those answers are
  // checked.
  TokenStream input = l.tokens;
  for (uint32_t i = 0; i < input.size(); ++i) {
    input.tokens[i].span = i;
    input.tokens[i].flags = kReusable;
  }
  const std::vector<Token> buffer = bridge_buffer(l.tokens);
  const TarvelInput view{buffer.data(), buffer.size(), input.text.data(), input.text.size()};
  const uint32_t mood = 1;
  const uint32_t body = 2;  // `{ Happy, Sad }`
  ASSERT_TRUE(input.is_ident(mood, "Mood") && input.is_open(body, Delim::Brace));

  // `answer` builds the same stream on each call, which the loop relies on when it calls it a
  // second time for the text pool.
  struct Case {
    std::string_view what;
    TokenStream (*answer)(const TokenStream& in);
    // The kinds of the bridge's tokens (5: an input tree), or empty for a refused answer.
    std::vector<uint8_t> kinds;
  };
  const Case cases[] = {
      {"a copied identifier", [](const TokenStream& in) { TokenStream a; a.append(in, Range{1, 2}); return a; }, {5}},
      {"a copied group, whole",
       [](const TokenStream& in) { TokenStream a; a.append(in, Range{2, in.next(2)}); return a; }, {5}},
      {"a group copied in part: new delimiters around copied tokens",
       [](const TokenStream& in) { TokenStream a; a.append(in, Range{2, 4}); return a; }, {3, 5, 4}},
      {"a marked token whose text changed is a new token",
       [](const TokenStream& in) {
         TokenStream a;
         a.append(in, Range{1, 2});
         // The token keeps its mark and its span, but its text now reads `Nood` while the input
         // has `Mood`. Naming the input token would bring back the old text, so a plain identifier
         // is expected.
         a.text[a.tokens[0].text_off] = 'N';
         return a;
       },
       {0}},
      {"input trees written over the answer's own tokens, with groups after them",
       [](const TokenStream& in) {
         // Eleven tokens shrink to seven: the five of `{ Happy, Sad }` become one tree. The groups
         // opened after it therefore need new match indices, which the check at the end of the
         // loop verifies.
         TokenStream a;
         a.append(in, Range{1, 2});
         emit(a, "(");
         a.append(in, Range{2, in.next(2)});
         emit(a, "[x] )");
         return a;
       },
       {5, 3, 5, 3, 0, 4, 4}},
      {"a new identifier, punctuation, literal and group",
       [](const TokenStream&) { TokenStream a; emit(a, "r#type : [\"x\"]"); push_usize_literal(a, 3); return a; },
       {0, 1, 3, 2, 4, 2}},
      {"an identifier that is not one", [](const TokenStream&) { TokenStream a; a.push_ident("a-b"); return a; }, {}},
      {"a raw identifier that cannot be raw",
       [](const TokenStream&) { TokenStream a; a.push_ident("r#self"); return a; }, {}},
      {"a non-ASCII identifier the input lacks",
       [](const TokenStream&) { TokenStream a; a.push_ident("é"); return a; }, {}},
      {"an unterminated literal", [](const TokenStream&) { TokenStream a; a.push_literal("\"abc"); return a; }, {}},
      {"two literals as one", [](const TokenStream&) { TokenStream a; a.push_literal("1 2"); return a; }, {}},
      {"a punctuation character that is none",
       [](const TokenStream&) { TokenStream a; a.push_punct('`'); return a; }, {}},
      {"a group left open",
       [](const TokenStream&) { TokenStream a; a.open(Delim::Paren); a.tokens.back().match = 5; return a; }, {}},
      {"closers of another delimiter",
       [](const TokenStream&) {
         TokenStream a;
         a.open(Delim::Paren);
         a.close();
         // The two tokens still name each other by index, so just a comparison of the delimiters
         // can catch this.
         a.tokens.back().delim = Delim::Brace;
         return a;
       },
       {}},
      {"text outside the pool",
       [](const TokenStream& in) {
         TokenStream a;
         a.append(in, Range{1, 2});
         // The offset lies far beyond the answer's small pool, so the range has to be checked
         // before the text is read or compared with the input.
         a.tokens[0].text_off = 1000;
         return a;
       },
       {}},
  };
  for (const Case& c : cases) {
    std::vector<Token> out;
    const bool ok = answer_for_bridge(view, c.answer(input), out);
    ASSERT_EQ(ok, !c.kinds.empty()) << c.what;
    // A refused answer has no tokens to compare.
    if (!ok) continue;
    std::vector<uint8_t> kinds;
    for (const Token& t : out) kinds.push_back(static_cast<uint8_t>(t.kind));
    EXPECT_EQ(kinds, c.kinds) << c.what;
    // The groups pair up through match indices into the result.
    const TokenStream answer = c.answer(input);
    // The result borrows the vector and the pool and has no owner, so it must not outlive them and
    // needs no release.
    const TarvelOutput result{out.data(), out.size(), answer.text.data(), answer.text.size(), nullptr};
    EXPECT_EQ(first_unusable(result, buffer.size()), out.size()) << c.what;
  }
}

// ---- templates ----

// Template faults are counted per thread; these run on a thread of their own, so that the check
// below, that the tests met none, stays meaningful.
uint64_t faults_of(void (*f)()) {
  // A new thread starts with a count of its own, so the number returned is what `f` alone caused.
  // It is written on that thread and read after join(), which orders the two accesses.
  uint64_t faults = 0;
  std::thread([&] {
    f();
    faults = template_faults();
  }).join();
  return faults;
}

TEST(Templates, MalformedTemplatesAreRefusedNotRepaired) {
  struct Case {
    std::string_view what;
    void (*f)();
  };
  const Case cases[] = {
      {"stray closer", [] { TokenStream s; emit(s, "a )"); }},
      {"closer of another delimiter", [] { TokenStream s; emit(s, "( a ]"); }},
      {"closer of another delimiter after a splice",
       [] {
         // The inner `[a]` is paired correctly, so the last `]` meets the `(` that was opened
         // before the splice. The check must remember that opener across the spliced tokens.
         TokenStream s;
         TokenStream arg;
         emit(arg, "x");
         emit(s, "( [a] $0 ]", {Splice::all(arg)});
       }},
      {"closer of another delimiter in a later call", [] { TokenStream s; emit(s, "f( [a]"); emit(s, "}"); }},
      {"unknown character", [] { TokenStream s; emit(s, R"(a \ b)"); }},
      {"backtick", [] { TokenStream s; emit(s, "`a`"); }},
      {"non-ASCII character", [] { TokenStream s; emit(s, "é"); }},
      {"unterminated string", [] { TokenStream s; emit(s, R"(f("abc))"); }},
      {"malformed number", [] { TokenStream s; emit(s, "0x"); }},
      {"splice index without an argument",
       [] {
         // With one argument, `$0` is valid and `$1` is the first index past the end, so exactly
         // one fault is expected.
         TokenStream s;
         TokenStream arg;
         emit(arg, "x");
         emit(s, "$0 + $1", {Splice::all(arg)});
       }},
  };
  // The count must be exactly one: zero would mean that the template was accepted, and more would
  // mean that one mistake is reported repeatedly.
  for (const Case& c : cases) EXPECT_EQ(faults_of(c.f), 1u) << c.what;
  // Groups may open in one call and close in a later one on the same stream, and around splices;
  // groups that open and close between two splices are paired as well as the others.
  EXPECT_EQ(faults_of([] {
              TokenStream s;
              TokenStream arg;
              emit(arg, "(x)");
              emit(s, "f(");
              emit(s, "a, [b]");
              emit(s, ")");
              emit(s, "{ [c ($0)] $0 { d } (", {Splice::all(arg)});
              emit(s, "$0 ) [e] }", {Splice::all(arg)});
              // The function can report nothing but its fault count, so a malformed stream is
              // turned into a fault on purpose by emitting a backtick, which the cases above show
              // to be refused.
              if (first_malformed(s) != kNoToken) emit(s, "`");
            }),
            0u);
}

TEST(Templates, ReplayingATemplateGivesWhatReadingItGives) {
  // The same template text at two addresses, and one template emitted twice with different
  // arguments: each replay splices its own arguments.
  const std::string a = "let x = $0::new();";
  // A copy has equal text at another address, so a lookup that goes by address treats it as new,
  // while the third emit below uses the address of the first again.
  const std::string b = a;
  TokenStream one;
  TokenStream two;
  emit(one, "Foo");
  emit(two, "r#Bar");
  TokenStream out;
  emit(out, a, {Splice::all(one)});
  emit(out, b, {Splice::all(two)});
  // Same text and address as the first emit but another argument: the result must end in `r#Bar`,
  // and `Foo` here would mean that the first argument was kept along with the template.
  emit(out, a, {Splice::all(two)});
  EXPECT_EQ(to_string(out), "let x = Foo :: new () ; let x = r#Bar :: new () ; let x = r#Bar :: new () ;");
  EXPECT_EQ(first_malformed(out), kNoToken);
}

// Every test of the engine ends with no template fault on the main thread: a derive that emitted a
// malformed template fails the test that ran it.
class NoTemplateFaults : public ::testing::Environment {
 public:
  // Runs once after all tests and reads the main thread's count, so a failure here does not say
  // which test emitted the bad template.
  void TearDown() override { EXPECT_EQ(template_faults(), 0u) << "a template that the engine emitted is malformed"; }
};
// Registered while static objects are initialised, before the tests run. GoogleTest takes
// ownership of the environment, so it must not be deleted here.
[[maybe_unused]] ::testing::Environment* const kNoTemplateFaults =
    ::testing::AddGlobalTestEnvironment(new NoTemplateFaults);

}  // namespace
}  // namespace tarvel
