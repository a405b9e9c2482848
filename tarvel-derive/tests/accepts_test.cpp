/*
 * Checks the Rust source generated for `accepts` functions, one group of tests per shape:
 * transparent, domain, enum and composite. A test passes a body generator and its arguments to
 * `test::built`, then compares the resulting stream with expected source through `same_tokens`.
 * Types come from text lexed by `lex_ok` and handed over as token ranges, whereas names and labels
 * are plain strings. Spans are checked separately: tokens copied from the lexed type must keep
 * theirs, and generated tokens must carry `kCallSite`.
 */
#include "accepts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.hpp"

namespace tarvel {
namespace {

using test::fields_in;
using test::lex_ok;
using test::same_tokens;

// Variants with the given database names; the identifiers are not read by acceptance.
std::vector<Variant> variants_named(const std::vector<std::string>& names) {
  std::vector<Variant> variants;
  for (const std::string& name : names) variants.push_back(Variant{.ident = kNoToken, .name = name});
  return variants;
}

// A transparent wrapper has no name or kind check of its own, so the whole body is the field
// type's answer for the same `type_`.
TEST(AcceptsTransparent, AsksTheFieldTypeThroughToSqlKeepingItsSpans) {
  Lexed l = lex_ok("Vec<Option<i32>>");
  TokenStream out = test::built(accepts::transparent_body, l.tokens, Range{0, l.tokens.size()});
  EXPECT_TRUE(same_tokens(out, "<Vec<Option<i32>> as ::tarvel_types::ToSql>::accepts(type_)"));
  // The 15 extra tokens are `<` before the type and 14 after it, with each `::` counting as two
  // and each parenthesis as one. This is an ASSERT because the loops below index `out` by the
  // lexed size.
  ASSERT_EQ(out.size(), l.tokens.size() + 15);
  EXPECT_EQ(out[0].span, kCallSite);
  // The type starts at index 1, right after the generated `<`, hence the shift by one.
  for (uint32_t i = 0; i < l.tokens.size(); ++i) EXPECT_EQ(out[i + 1].span, l.tokens[i].span) << i;
  for (uint32_t i = l.tokens.size() + 1; i < out.size(); ++i) EXPECT_EQ(out[i].span, kCallSite) << i;
}

TEST(AcceptsTransparent, CopiesAPastedTypeAsOneInvisibleGroup) {
  Lexed l = lex_ok("«Vec<u8>»");
  TokenStream out = test::built(accepts::transparent_body, l.tokens, Range{0, l.tokens.size()});
  // The lexed type is six tokens: the invisible opening, `Vec`, `<`, `u8`, `>` and the invisible
  // closing. Behind the leading `<` they take indices 1 to 6, so the opening's `match` is 6 and
  // `as` follows at 7.
  ASSERT_EQ(out.size(), 6u + 15u);
  ASSERT_TRUE(out.is_open(1, Delim::None));
  EXPECT_EQ(out[1].match, 6u);
  EXPECT_TRUE(out.is_ident(2, "Vec"));
  EXPECT_TRUE(out.is_ident(7, "as"));
}

// The inner `type_` bound by the `Domain` pattern shadows the parameter, so the field type is
// asked about the underlying type and not about the domain.
TEST(AcceptsDomain, ChecksNameKindAndUnderlyingType) {
  Lexed l = lex_ok("&'static str");
  TokenStream out = test::built(accepts::domain_body, "my_domain", l.tokens, Range{0, l.tokens.size()});
  EXPECT_TRUE(same_tokens(out,
                          "if type_.name() != \"my_domain\" { return false; }"
                          "match *type_.kind() {"
                          "  ::tarvel_types::Kind::Domain(ref type_) => {"
                          "    <&'static str as ::tarvel_types::ToSql>::accepts(type_)"
                          "  }"
                          "  _ => false,"
                          "}"));
  // The name literal is the generator's (call site); the type tokens are the user's.
  ASSERT_TRUE(out.is_literal(8));
  // Index 8 follows `if`, `type_`, `.`, `name`, `(`, `)`, `!` and `=`, since `!=` is two tokens.
  EXPECT_EQ(out[8].span, kCallSite);
  // The generated text before the type contains no `&`, so the first one found is the start of
  // `&'static str`, which is token 0 of the lexed input.
  uint32_t amp = 0;
  while (amp < out.size() && !out.is_punct(amp, '&')) ++amp;
  ASSERT_LT(amp, out.size());
  EXPECT_EQ(out[amp].span, l.tokens[0].span);
}

TEST(AcceptsEnum, Bodies) {
  const std::string strict_two =
      "if type_.name() != \"mood\" { return false; }"
      "match *type_.kind() {"
      "  ::tarvel_types::Kind::Enum(ref variants) => {"
      "    if variants.len() != 2usize { return false; }"
      "    variants.iter().all(|v| {"
      "      match &**v {"
      "        \"happy\" => true,"
      "        \"very_sad\" => true,"
      "        _ => false,"
      "      }"
      "    })"
      "  }"
      "  _ => false,"
      "}";
  // Without variants only the wildcard arm is left, but `all` over an empty list is true, so the
  // length check alone lets a database enum without labels through.
  const std::string strict_none =
      "if type_.name() != \"never\" { return false; }"
      "match *type_.kind() {"
      "  ::tarvel_types::Kind::Enum(ref variants) => {"
      "    if variants.len() != 0usize { return false; }"
      "    variants.iter().all(|v| { match &**v { _ => false, } })"
      "  }"
      "  _ => false,"
      "}";
  // Duplicate labels are emitted as they are; the count still demands one label per variant.
  const std::string strict_duplicate =
      "if type_.name() != \"d\" { return false; }"
      "match *type_.kind() {"
      "  ::tarvel_types::Kind::Enum(ref variants) => {"
      "    if variants.len() != 3usize { return false; }"
      "    variants.iter().all(|v| { match &**v { \"a\" => true, \"a\" => true, \"\" => true, _ => false, } })"
      "  }"
      "  _ => false,"
      "}";
  struct Case {
    std::string name;
    std::vector<std::string> labels;
    // When true, the body shrinks to the name comparison: neither the kind nor the labels are
    // looked at, so the labels in those cases leave no trace in the expected text.
    bool allow_mismatch;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {.name = "mood", .labels = {"happy", "very_sad"}, .allow_mismatch = false, .expected = strict_two},
      {.name = "never", .labels = {}, .allow_mismatch = false, .expected = strict_none},
      {.name = "d", .labels = {"a", "a", ""}, .allow_mismatch = false, .expected = strict_duplicate},
      {.name = "mood", .labels = {"happy", "very_sad"}, .allow_mismatch = true,
       .expected = "type_.name() == \"mood\""},
      {.name = "never", .labels = {}, .allow_mismatch = true, .expected = "type_.name() == \"never\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    TokenStream out = test::built(accepts::enum_body, c.name, variants_named(c.labels), c.allow_mismatch);
    EXPECT_TRUE(same_tokens(out, c.expected));
    // Enum bodies are built from strings alone, with no source stream passed in, so every token
    // must have the call-site span.
    for (uint32_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].span, kCallSite) << i;
  }
}

TEST(AcceptsEnum, NamesAreLiteralsWithExactlyTheirText) {
  TokenStream out = test::built(accepts::enum_body, "a\"b\\c \xC3\xA9\n", variants_named({"\"q\""}), false);
  ASSERT_TRUE(out.is_literal(8));
  // The quote, the backslash and the newline come out escaped, while the two bytes of é stay as
  // they are.
  EXPECT_EQ(out.text_of(8), R"("a\"b\\c é\n")");
  uint32_t label = 0;
  // Neither the type name nor the count `1usize` contains a q, so the search passes over both and
  // stops at the label's match arm.
  while (label < out.size() && !(out.is_literal(label) && out.text_of(label).find('q') != std::string_view::npos)) {
    ++label;
  }
  ASSERT_LT(label, out.size());
  EXPECT_EQ(out.text_of(label), R"("\"q\"")");
}

TEST(AcceptsComposite, AsksEachFieldTypeThroughTheGivenTrait) {
  Lexed l = lex_ok("id: i32; tags: HashMap<String, Vec<T>>; r#type: [u8; 4]");
  // The first field is `id` in the source but `userId` in the database, which shows that arms are
  // keyed by the given name and not by the identifier. The semicolon within `[u8; 4]` belongs to
  // the type and must survive in its arm.
  std::vector<Field> fields = fields_in(l.tokens, {"userId", "tags", "type"});
  const std::string arms_tosql =
      "\"userId\" => { <i32 as ::tarvel_types::ToSql>::accepts(f.type_()) }"
      "\"tags\" => { <HashMap<String, Vec<T>> as ::tarvel_types::ToSql>::accepts(f.type_()) }"
      "\"type\" => { <[u8; 4] as ::tarvel_types::ToSql>::accepts(f.type_()) }";
  const std::string arms_fromsql =
      "\"userId\" => { <i32 as ::tarvel_types::FromSql>::accepts(f.type_()) }"
      "\"tags\" => { <HashMap<String, Vec<T>> as ::tarvel_types::FromSql>::accepts(f.type_()) }"
      "\"type\" => { <[u8; 4] as ::tarvel_types::FromSql>::accepts(f.type_()) }";
  // The trait is an argument of the generator, so both runs share one expected frame and differ
  // only in the trait named in the arms.
  for (const auto& [trait_name, arms] : {std::pair{"ToSql", arms_tosql}, std::pair{"FromSql", arms_fromsql}}) {
    SCOPED_TRACE(trait_name);
    TokenStream out = test::built(accepts::composite_body, "Row", trait_name, l.tokens, fields);
    EXPECT_TRUE(same_tokens(out,
                            "if type_.name() != \"Row\" { return false; }"
                            "match *type_.kind() {"
                            "  ::tarvel_types::Kind::Composite(ref fields) => {"
                            "    if fields.len() != 3usize { return false; }"
                            "    fields.iter().all(|f| {"
                            "      match f.name() {" +
                                arms +
                                "        _ => false,"
                                "      }"
                                "    })"
                                "  }"
                                "  _ => false,"
                                "}"));
    // Every field type keeps the user's spans; the trait identifier is the generator's.
    for (uint32_t i = 0; i < out.size(); ++i) {
      // `HashMap` is the first token of the second field's type, so its span must equal the one at
      // `fields[1].ty.begin`.
      if (out.is_ident(i, "HashMap")) {
        EXPECT_EQ(out[i].span, l.tokens[fields[1].ty.begin].span);
      }
      if (out.is_ident(i, trait_name)) {
        EXPECT_EQ(out[i].span, kCallSite);
      }
    }
  }
}

// As with the empty enum, the wildcard arm is never reached once the count of zero has matched, so
// a composite without attributes is accepted if its name fits.
TEST(AcceptsComposite, NoFieldsLeavesOnlyTheWildcardArm) {
  Lexed l = lex_ok("");
  TokenStream out = test::built(accepts::composite_body, "empty", "ToSql", l.tokens, std::vector<Field>{});
  EXPECT_TRUE(same_tokens(out,
                          "if type_.name() != \"empty\" { return false; }"
                          "match *type_.kind() {"
                          "  ::tarvel_types::Kind::Composite(ref fields) => {"
                          "    if fields.len() != 0usize { return false; }"
                          "    fields.iter().all(|f| { match f.name() { _ => false, } })"
                          "  }"
                          "  _ => false,"
                          "}"));
}

}  // namespace
}  // namespace tarvel
