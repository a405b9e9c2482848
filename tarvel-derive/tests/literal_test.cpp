// Literal text: whether it is one literal token as the compiler lexes it, and the value of a
// string literal.
#include "literal.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace tarvel {
namespace {

// The text must lex to one token, that token must be a literal, and nothing may be left over. `-1`
// is refused because the sign is a token of its own, `r#"a"##` because a hash remains, and `0b102`
// because it does not lex at all.
TEST(Literal, OneLiteralTokenExactly) {
  const std::pair<std::string_view, bool> cases[] = {
      {R"("a")", true},      {R"("a\"b")", true},    {"1u8", true},         {"0x1F_u32", true},
      {"1.5e-3f64", true},   {"'x'", true},          {R"('\'')", true},     {"b'x'", true},
      {R"(b"x")", true},     {R"(c"x")", true},      {R"(r#"a"b"#)", true}, {R"(br"x")", true},
      {R"("a"suffix)", true}, {"2.", true},
      {R"("a" "b")", false}, {"1 + 2", false},       {R"("a)", false},      {"x", false},
      {"'a", false},         {"r#x", false},         {"0b102", false},      {"", false},
      {R"(r#"a"##)", false}, {"1e", false},          {"-1", false},         {R"("a"")", false},
  };
  for (const auto& [text, one] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(is_one_literal(text), one);
  }
}

// A value comes back only for a plain or raw string without a suffix, with escapes decoded in the
// plain form. Bad escapes and trailing space give nullopt. A CRLF inside a raw string becomes LF,
// so `x`, CR, LF, `y` has a three-character value.
TEST(Literal, StringValueOfTheWholeTextOnly) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {R"("a\tb")", "a\tb"},
      {"r##\"a\"#b\"##", "a\"#b"},
      {"r\"x\r\ny\"", "x\ny"},
      {R"("a\"")", "a\""},
      {R"("a\")", std::nullopt},
      {R"("a"b)", std::nullopt},
      {R"(r"a"_)", std::nullopt},
      {R"("a" )", std::nullopt},
      {R"(b"a")", std::nullopt},
      {R"("\q")", std::nullopt},
      {"'a'", std::nullopt},
  };
  for (const auto& [text, value] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(string_value(text), value);
  }
}

// A quoted string is a literal whose value is exactly the text quoted, and whose own text holds none
// of the text-direction controls that the compiler's deny-by-default lint refuses in a literal
// (U+202A to U+202E, U+2066 to U+2069): those are written as `\u{...}`. Their neighbours, the other
// invisible characters and the controls keep their usual form.
TEST(Literal, QuotedStringsHoldNoTextDirectionControl) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"mood\u202A", R"("mood\u{202a}")"},
      {"\u202B", R"("\u{202b}")"},
      {"\u202C", R"("\u{202c}")"},
      {"\u202D", R"("\u{202d}")"},
      {"x\u202Ey", R"("x\u{202e}y")"},
      {"a\u2066b", R"("a\u{2066}b")"},
      {"\u2067", R"("\u{2067}")"},
      {"\u2068", R"("\u{2068}")"},
      {"\u2069\u2069", R"("\u{2069}\u{2069}")"},
      {"\u202E\"\\", R"("\u{202e}\"\\")"},
      // Neighbours and other invisible characters stay as they are.
      {"\u2029\u202F\u2065\u206A", "\"\u2029\u202F\u2065\u206A\""},
      {"\u200F\u2028\uFEFF\u0085", "\"\u200F\u2028\uFEFF\u0085\""},
      {"\u2013\u20AC", "\"\u2013\u20AC\""},
      {std::string_view("\0\r\x7f", 3), R"("\0\r\x7f")"},
      // A lead byte cut off at the end goes over as it is.
      {"a\xE2\x80", "\"a\xE2\x80\""},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(quote_string(value), text);
    if (value != "a\xE2\x80") {
      EXPECT_EQ(string_value(quote_string(value)), std::string(value));
    }
  }
}

}  // namespace
}  // namespace tarvel
