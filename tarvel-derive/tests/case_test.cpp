// Rename rules: rule names, the conversions of every rule on the same inputs, the Unicode
// classes and mappings behind them, and robustness against invalid UTF-8.
#include "case.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "unicode.hpp"

namespace tarvel {

void PrintTo(const RenameRule& rule, std::ostream* os) { *os << RENAME_RULES[rule.value()]; }

namespace {

using namespace std::string_view_literals;

constexpr std::array<RenameRule::Value, 9> kAllRules = {
    RenameRule::Lowercase, RenameRule::Uppercase,          RenameRule::PascalCase,
    RenameRule::CamelCase, RenameRule::SnakeCase,          RenameRule::ScreamingSnakeCase,
    RenameRule::KebabCase, RenameRule::ScreamingKebabCase, RenameRule::TrainCase,
};

TEST(RenameRuleFromStr, AcceptsEachNameAsItsRule) {
  struct Case {
    std::string_view text;
    RenameRule::Value rule;
  };
  const Case cases[] = {
      {.text = "lowercase", .rule = RenameRule::Lowercase},
      {.text = "UPPERCASE", .rule = RenameRule::Uppercase},
      {.text = "PascalCase", .rule = RenameRule::PascalCase},
      {.text = "camelCase", .rule = RenameRule::CamelCase},
      {.text = "snake_case", .rule = RenameRule::SnakeCase},
      {.text = "SCREAMING_SNAKE_CASE", .rule = RenameRule::ScreamingSnakeCase},
      {.text = "kebab-case", .rule = RenameRule::KebabCase},
      {.text = "SCREAMING-KEBAB-CASE", .rule = RenameRule::ScreamingKebabCase},
      {.text = "Train-Case", .rule = RenameRule::TrainCase},
  };
  static_assert(std::size(cases) == RENAME_RULES.size());
  for (const Case& c : cases) {
    EXPECT_EQ(RenameRule::from_str(c.text), std::optional<RenameRule>(c.rule)) << c.text;
    // The message for an unknown name lists RENAME_RULES, so it must hold the same names.
    EXPECT_EQ(RENAME_RULES[c.rule], c.text);
  }
}

TEST(RenameRuleFromStr, RejectsEveryOtherText) {
  const std::string_view rejected[] = {
      "Snake_Case", "snake-case", " snake_case", "snake_case ", "", "SnakeCase", "LOWERCASE",
      "Lowercase",  "lower",      "lowercase\0"sv, "train-case", "Train_Case", "snake_case\n",
  };
  for (std::string_view text : rejected) {
    EXPECT_EQ(RenameRule::from_str(text), std::nullopt) << '"' << text << '"';
  }
}

// An input and its conversion by every rule, in the order of RenameRule::Value.
struct Conversions {
  std::string_view input;
  std::array<std::string_view, 9> expected;
};

void expect_conversions(const Conversions& row) {
  for (RenameRule::Value rule : kAllRules) {
    EXPECT_EQ(RenameRule::apply_to_field(rule, row.input), row.expected[rule])
        << row.input << " by " << RENAME_RULES[rule];
  }
}

// Columns: lowercase, UPPERCASE, PascalCase, camelCase, snake_case, SCREAMING_SNAKE_CASE,
// kebab-case, SCREAMING-KEBAB-CASE, Train-Case.
const Conversions kDocumentedExamples[] = {
    {.input = "FooBar",
     .expected = {"foobar", "FOOBAR", "FooBar", "fooBar", "foo_bar", "FOO_BAR", "foo-bar",
                  "FOO-BAR", "Foo-Bar"}},
    {.input = "userID",
     .expected = {"userid", "USERID", "UserId", "userId", "user_id", "USER_ID", "user-id",
                  "USER-ID", "User-Id"}},
    {.input = "XMLParser",
     .expected = {"xmlparser", "XMLPARSER", "XmlParser", "xmlParser", "xml_parser", "XML_PARSER",
                  "xml-parser", "XML-PARSER", "Xml-Parser"}},
    {.input = "foo__bar",
     .expected = {"foo__bar", "FOO__BAR", "FooBar", "fooBar", "foo_bar", "FOO_BAR", "foo-bar",
                  "FOO-BAR", "Foo-Bar"}},
    {.input = "_private_",
     .expected = {"_private_", "_PRIVATE_", "Private", "private", "private", "PRIVATE", "private",
                  "PRIVATE", "Private"}},
    {.input = "ABC2Def",
     .expected = {"abc2def", "ABC2DEF", "Abc2Def", "abc2Def", "abc2_def", "ABC2_DEF", "abc2-def",
                  "ABC2-DEF", "Abc2-Def"}},
};

TEST(ApplyToField, DocumentedExamples) {
  for (const Conversions& row : kDocumentedExamples) {
    expect_conversions(row);
  }
}

TEST(ApplyToField, ConvertedNameIsUnchangedByItsRule) {
  for (const Conversions& row : kDocumentedExamples) {
    for (RenameRule::Value rule : kAllRules) {
      const std::string_view converted = row.expected[rule];
      EXPECT_EQ(RenameRule::apply_to_field(rule, converted), converted)
          << "by " << RENAME_RULES[rule];
    }
  }
}

TEST(ApplyToField, SeparatorsAndDigits) {
  const Conversions rows[] = {
      // Only separators: no words at all, but the whole-text rules keep every character.
      {.input = "__", .expected = {"__", "__", "", "", "", "", "", "", ""}},
      {.input = "Foo_Bar",
       .expected = {"foo_bar", "FOO_BAR", "FooBar", "fooBar", "foo_bar", "FOO_BAR", "foo-bar",
                    "FOO-BAR", "Foo-Bar"}},
      // A raw identifier's text: `#` separates like `_`.
      {.input = "r#type",
       .expected = {"r#type", "R#TYPE", "RType", "rType", "r_type", "R_TYPE", "r-type", "R-TYPE",
                    "R-Type"}},
      // A word that starts with a digit keeps it when capitalised.
      {.input = "x_2fa",
       .expected = {"x_2fa", "X_2FA", "X2fa", "x2fa", "x_2fa", "X_2FA", "x-2fa", "X-2FA", "X-2fa"}},
      {.input = "2FA", .expected = {"2fa", "2FA", "2fa", "2fa", "2fa", "2FA", "2fa", "2FA", "2fa"}},
      // Digits never start a word; after capitals they stay with them.
      {.input = "Version2Final",
       .expected = {"version2final", "VERSION2FINAL", "Version2Final", "version2Final",
                    "version2_final", "VERSION2_FINAL", "version2-final", "VERSION2-FINAL",
                    "Version2-Final"}},
      {.input = "HTTP2Server",
       .expected = {"http2server", "HTTP2SERVER", "Http2Server", "http2Server", "http2_server",
                    "HTTP2_SERVER", "http2-server", "HTTP2-SERVER", "Http2-Server"}},
      {.input = "field1_2",
       .expected = {"field1_2", "FIELD1_2", "Field12", "field12", "field1_2", "FIELD1_2",
                    "field1-2", "FIELD1-2", "Field1-2"}},
      // ½ (category No, not Alphabetic) is alphanumeric and, like a digit, keeps the lower mode.
      {.input = "level½Max",
       .expected = {"level½max", "LEVEL½MAX", "Level½Max", "level½Max", "level½_max", "LEVEL½_MAX",
                    "level½-max", "LEVEL½-MAX", "Level½-Max"}},
      // Ⅻ (category Nl) is an uppercase letter with a lowercase form.
      {.input = "partⅫ",
       .expected = {"partⅻ", "PARTⅫ", "PartⅫ", "partⅫ", "part_ⅻ", "PART_Ⅻ", "part-ⅻ", "PART-Ⅻ",
                    "Part-Ⅻ"}},
  };
  for (const Conversions& row : rows) {
    expect_conversions(row);
  }
}

TEST(ApplyToField, NonAsciiLetters) {
  const Conversions rows[] = {
      // Full mappings: one character may become several.
      {.input = "straße",
       .expected = {"straße", "STRASSE", "Straße", "straße", "straße", "STRASSE", "straße",
                    "STRASSE", "Straße"}},
      {.input = "İd",
       .expected = {"i\u0307d", "İD", "İd", "i\u0307d", "i\u0307d", "İD", "i\u0307d", "İD", "İd"}},
      {.input = "ﬁle_name",
       .expected = {"ﬁle_name", "FILE_NAME", "FIleName", "ﬁleName", "ﬁle_name", "FILE_NAME",
                    "ﬁle-name", "FILE-NAME", "FIle-Name"}},
      // Capitalising uses the uppercase form Ǆ, not the titlecase form ǅ.
      {.input = "ǆemal",
       .expected = {"ǆemal", "ǄEMAL", "Ǆemal", "ǆemal", "ǆemal", "ǄEMAL", "ǆemal", "ǄEMAL",
                    "Ǆemal"}},
      // Uncased letters are alphanumeric and leave the mode alone: after a lowercase letter they
      // still end the word before a capital, at the start of a piece they do not.
      {.input = "数据Value",
       .expected = {"数据value", "数据VALUE", "数据value", "数据value", "数据value", "数据VALUE", "数据value",
                    "数据VALUE", "数据value"}},
      {.input = "a数B",
       .expected = {"a数b", "A数B", "A数B", "a数B", "a数_b", "A数_B", "a数-b", "A数-B", "A数-B"}},
      {.input = "用户_id",
       .expected = {"用户_id", "用户_ID", "用户Id", "用户Id", "用户_id", "用户_ID", "用户-id", "用户-ID", "用户-Id"}},
      // Characters outside the Basic Multilingual Plane (Deseret): lowercase then uppercase.
      {.input = "𐐨𐐀", .expected = {"𐐨𐐨", "𐐀𐐀", "𐐀𐐀", "𐐨𐐀", "𐐨_𐐨", "𐐀_𐐀", "𐐨-𐐨", "𐐀-𐐀", "𐐀-𐐀"}},
  };
  for (const Conversions& row : rows) {
    expect_conversions(row);
  }
}

TEST(ApplyToField, SigmaAtTheEndOfAWord) {
  const Conversions rows[] = {
      {.input = "ΣΑΣ", .expected = {"σας", "ΣΑΣ", "Σας", "σας", "σας", "ΣΑΣ", "σας", "ΣΑΣ", "Σας"}},
      {.input = "ΣΑΣ_ΣΑΣ",
       .expected = {"σας_σας", "ΣΑΣ_ΣΑΣ", "ΣαςΣας", "σαςΣας", "σας_σας", "ΣΑΣ_ΣΑΣ", "σας-σας",
                    "ΣΑΣ-ΣΑΣ", "Σας-Σας"}},
      // The word rules look only at the word; "lowercase" applies the standard's condition,
      // which a following digit does not break and a lone Σ does not meet.
      {.input = "ΣΑΣ1",
       .expected = {"σας1", "ΣΑΣ1", "Σασ1", "σασ1", "σασ1", "ΣΑΣ1", "σασ1", "ΣΑΣ1", "Σασ1"}},
      {.input = "Σ", .expected = {"σ", "Σ", "Σ", "ς", "ς", "Σ", "ς", "Σ", "Σ"}},
  };
  for (const Conversions& row : rows) {
    expect_conversions(row);
  }
}

TEST(ApplyToField, FinalSigmaConditionOfLowercase) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      // Blanks and underscores are neither cased nor case-ignorable: each word ends there.
      {.input = "ΣΑΣ ΣΑΣ", .expected = "σας σας"},
      {.input = "Α_Σ", .expected = "α_σ"},
      {.input = "ΑΣ_Β", .expected = "ας_β"},
      // The full stop is case-ignorable, so the cased letters around it join up.
      {.input = "ΣΑΣ.ΣΑΣ", .expected = "σασ.σας"},
      // Combining marks are case-ignorable and skipped on both sides.
      {.input = "Α\u0301Σ", .expected = "α\u0301ς"},
      {.input = "ΑΣ\u0301", .expected = "ας\u0301"},
      {.input = "ΑΣ\u0301Β", .expected = "ασ\u0301β"},
      {.input = "\u0301Σ", .expected = "\u0301σ"},
      // ʰ is both cased and case-ignorable; it counts as the cased letter on either side.
      {.input = "ʰΣ", .expected = "ʰς"},
      {.input = "ΑΣʰ", .expected = "ασʰ"},
      {.input = "1Σ", .expected = "1σ"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RenameRule::apply_to_field(RenameRule::Lowercase, c.input), c.expected) << c.input;
  }
}

TEST(UnicodeClasses, PropertiesOfSampleCharacters) {
  struct Case {
    char32_t c;
    bool alphanumeric = false;
    bool lowercase = false;
    bool uppercase = false;
    bool cased = false;
    bool case_ignorable = false;
  };
  const Case cases[] = {
      {.c = U'A', .alphanumeric = true, .uppercase = true, .cased = true},
      {.c = U'z', .alphanumeric = true, .lowercase = true, .cased = true},
      {.c = U'7', .alphanumeric = true},
      {.c = U'_'},
      {.c = U'\'', .case_ignorable = true},
      {.c = U'½', .alphanumeric = true},
      {.c = U'٣', .alphanumeric = true},
      {.c = U'Ⅻ', .alphanumeric = true, .uppercase = true, .cased = true},
      {.c = U'ǅ', .alphanumeric = true, .cased = true},
      {.c = U'ʰ', .alphanumeric = true, .lowercase = true, .cased = true, .case_ignorable = true},
      {.c = 0x0301, .case_ignorable = true},
      {.c = U'数', .alphanumeric = true},
      {.c = 0xFFFD},
      // Last entries of the tables.
      {.c = 0x1E943, .alphanumeric = true, .lowercase = true, .cased = true},
      {.c = 0x1F189, .alphanumeric = true, .uppercase = true, .cased = true},
      {.c = 0x323AF, .alphanumeric = true},
      {.c = 0x323B0},
      {.c = 0xE01EF, .case_ignorable = true},
      {.c = 0xE01F0},
      // Not scalar values.
      {.c = 0xD800},
      {.c = 0x110000},
      {.c = 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<uint32_t>(c.c));
    EXPECT_EQ(unicode::is_alphanumeric(c.c), c.alphanumeric);
    EXPECT_EQ(unicode::is_lowercase(c.c), c.lowercase);
    EXPECT_EQ(unicode::is_uppercase(c.c), c.uppercase);
    EXPECT_EQ(unicode::is_cased(c.c), c.cased);
    EXPECT_EQ(unicode::is_case_ignorable(c.c), c.case_ignorable);
  }
}

TEST(UnicodeClasses, FullCaseMappings) {
  struct Case {
    char32_t c;
    std::u32string_view lower;
    std::u32string_view upper;
  };
  const Case cases[] = {
      {.c = U'ß', .lower = U"ß", .upper = U"SS"},
      {.c = U'İ', .lower = U"i\u0307", .upper = U"İ"},
      {.c = U'ǅ', .lower = U"ǆ", .upper = U"Ǆ"},
      // Σ on its own: the final form depends on context, which the caller judges.
      {.c = U'Σ', .lower = U"σ", .upper = U"Σ"},
      {.c = U'ς', .lower = U"ς", .upper = U"Σ"},
      {.c = U'ᾳ', .lower = U"ᾳ", .upper = U"ΑΙ"},
      {.c = 0x1E921, .lower = U"\U0001E943", .upper = U"\U0001E921"},
      {.c = 0x1E943, .lower = U"\U0001E943", .upper = U"\U0001E921"},
      {.c = 0xFB17, .lower = U"\uFB17", .upper = U"\u0544\u053D"},
      {.c = U'数', .lower = U"数", .upper = U"数"},
      {.c = 0xD800, .lower = U"\xD800", .upper = U"\xD800"},
      {.c = 0x110000, .lower = U"\x110000", .upper = U"\x110000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<uint32_t>(c.c));
    std::u32string lower;
    unicode::append_lower(c.c, lower);
    EXPECT_TRUE(lower == c.lower);
    std::u32string upper;
    unicode::append_upper(c.c, upper);
    EXPECT_TRUE(upper == c.upper);
  }
}

TEST(ApplyToField, InvalidUtf8BecomesReplacementCharacters) {
  struct Case {
    std::string_view input;
    std::string_view lower;
    std::string_view snake;
  };
  // Each maximal ill-formed subsequence gives one U+FFFD (EF BF BD); the word rules drop it.
  const Case cases[] = {
      {.input = "a\xff" "B", .lower = "a\uFFFD" "b", .snake = "a_b"},
      {.input = "\x80", .lower = "\uFFFD", .snake = ""},
      {.input = "\xf5", .lower = "\uFFFD", .snake = ""},
      {.input = "ab\xc3", .lower = "ab\uFFFD", .snake = "ab"},
      // A truncated sequence is one subpart; the byte that breaks it starts afresh.
      {.input = "\xe2\x82" "A", .lower = "\uFFFD" "a", .snake = "a"},
      {.input = "\xf0\x9f\x98", .lower = "\uFFFD", .snake = ""},
      {.input = "\xc3\xa9\xff", .lower = "é\uFFFD", .snake = "é"},
      // Overlong forms, surrogates and values above U+10FFFF: every byte stands alone.
      {.input = "\xc0\xaf", .lower = "\uFFFD\uFFFD", .snake = ""},
      {.input = "\xe0\x80\xaf", .lower = "\uFFFD\uFFFD\uFFFD", .snake = ""},
      {.input = "X\xed\xa0\x80" "Y", .lower = "x\uFFFD\uFFFD\uFFFD" "y", .snake = "x_y"},
      {.input = "\xf4\x90\x80\x80", .lower = "\uFFFD\uFFFD\uFFFD\uFFFD", .snake = ""},
      // The largest scalar value and the last one before the surrogates are valid.
      {.input = "\xf4\x8f\xbf\xbf", .lower = "\U0010FFFF", .snake = ""},
      {.input = "\xed\x9f\xbf", .lower = "\uD7FF", .snake = ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << testing::PrintToString(std::string(c.input)));
    EXPECT_EQ(RenameRule::apply_to_field(RenameRule::Lowercase, c.input), c.lower);
    EXPECT_EQ(RenameRule::apply_to_field(RenameRule::SnakeCase, c.input), c.snake);
  }
}

// Whether `text` is well-formed UTF-8 (shortest forms, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    const size_t length = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3
                                     : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    if (length == 0 || i + length > text.size()) {
      return false;
    }
    char32_t c = length == 1 ? b : b & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
      const auto t = static_cast<unsigned char>(text[i + k]);
      if ((t & 0xC0) != 0x80) {
        return false;
      }
      c = (c << 6) | (t & 0x3F);
    }
    const char32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if ((length > 1 && c < shortest[length]) || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
      return false;
    }
    i += length;
  }
  return true;
}

// Converts `bytes` held in a heap block of exactly their size, so that a read past the end is a
// heap overflow under AddressSanitizer rather than a silent read of a string's terminator.
void expect_valid_conversions(const std::vector<unsigned char>& bytes) {
  const auto block = std::make_unique<char[]>(bytes.size());
  if (!bytes.empty()) {
    std::memcpy(block.get(), bytes.data(), bytes.size());
  }
  const std::string_view name(block.get(), bytes.size());
  for (RenameRule::Value rule : kAllRules) {
    const std::string out = RenameRule::apply_to_field(rule, name);
    ASSERT_TRUE(is_valid_utf8(out))
        << testing::PrintToString(std::string(name)) << " by " << RENAME_RULES[rule] << " gave "
        << testing::PrintToString(out);
  }
}

TEST(ApplyToField, AnyBytesGiveValidUtf8WithoutReadingPastTheEnd) {
  expect_valid_conversions({});
  for (unsigned first = 0; first < 256; ++first) {
    const auto a = static_cast<unsigned char>(first);
    expect_valid_conversions({a});
    for (unsigned second = 0; second < 256; ++second) {
      expect_valid_conversions({a, static_cast<unsigned char>(second)});
    }
  }
  // Every prefix of long sequences, valid and not, ending at the end of the block.
  const std::vector<unsigned char> longer[] = {
      {0xE2, 0x82, 0xAC},
      {0xF0, 0x9F, 0x98, 0x80},
      {0xF4, 0x8F, 0xBF, 0xBF},
      {0xF4, 0x90, 0x80, 0x80},
      {0xED, 0xA0, 0x80},
      {0xE0, 0x9F, 0xBF},
      {0xF0, 0x8F, 0xBF, 0xBF},
      {0xCE, 0xA3, 0xCC, 0x81, 0xFF},
  };
  for (const auto& sequence : longer) {
    for (size_t n = 1; n <= sequence.size(); ++n) {
      expect_valid_conversions(std::vector<unsigned char>(sequence.begin(), sequence.begin() + n));
    }
  }
}

}  // namespace
}  // namespace tarvel
