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

}  // namespace
}  // namespace tarvel
