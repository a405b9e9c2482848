/*
 * Checks how one enum variant becomes a database label, and which variants are refused. A test
 * wraps the variants in an enum, parses it, and passes the token stream with one variant
 * definition and an optional rename rule to Variant::parse. Accepted variants are compared by
 * label and identifier token, refused ones by message and by the source text that the error
 * blames. The rule plays the part of the container's setting, so an override on the variant itself
 * has to win over it.
 */
#include "enums.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support.hpp"
#include "syntax.hpp"

namespace tarvel {
namespace {

using test::blamed;
using test::Parsed;

// `enum E { <variants> }`, lexed and parsed.
Parsed parse_enum(std::string_view variants) { return test::parse_ok("enum E {\n" + std::string(variants) + "\n}"); }

// One accepted variant. Without `rule` the identifier itself is the label, as with `Happy`; an
// empty expected label is a real value, produced by an empty override.
struct Labelled {
  std::string_view variant;
  std::optional<RenameRule> rule = std::nullopt;
  std::string_view label;
};

TEST(Variant, LabelIsNameOverrideElseIdentifierByRule) {
  const Labelled cases[] = {
      {.variant = "Happy", .label = "Happy"},
      {.variant = "Happy", .rule = RenameRule::SnakeCase, .label = "happy"},
      {.variant = "VeryHappy", .rule = RenameRule::SnakeCase, .label = "very_happy"},
      {.variant = "VeryHappy", .rule = RenameRule::ScreamingKebabCase, .label = "VERY-HAPPY"},
      {.variant = R"(#[tarvel(name = "ok")] VeryHappy)", .rule = RenameRule::Uppercase, .label = "ok"},
      {.variant = R"(#[tarvel(name = "Very Happy")] VeryHappy)", .label = "Very Happy"},
      {.variant = R"(#[tarvel(name = "")] A)", .rule = RenameRule::SnakeCase, .label = ""},
      // The discriminant is never read.
      {.variant = "Sad = 3", .label = "Sad"},
      {.variant = "SoSad = 1 << 4", .rule = RenameRule::KebabCase, .label = "so-sad"},
      // A raw identifier keeps its `r#`; a word rule treats the `#` as a separator.
      {.variant = "r#type", .label = "r#type"},
      {.variant = "r#type", .rule = RenameRule::SnakeCase, .label = "r_type"},
      {.variant = "r#type", .rule = RenameRule::Uppercase, .label = "R#TYPE"},
      // Documentation, other attributes and flags that mean nothing on a variant change nothing.
      {.variant = "/// Doc.\n#[other(x)] #[tarvel(transparent)] Mixed", .rule = RenameRule::CamelCase, .label = "mixed"},
      {.variant = "#[tarvel(allow_mismatch)] MixedUp", .rule = RenameRule::TrainCase, .label = "Mixed-Up"},
  };
  for (const Labelled& c : cases) {
    SCOPED_TRACE(c.variant);
    Parsed s = parse_enum(c.variant);
    ASSERT_EQ(s.item.variants.size(), 1u);
    const VariantDef& def = s.item.variants[0];
    // With SnakeCase, `VeryHappy` becomes `very_happy`, while an override such as `ok` stays as
    // written even under Uppercase.
    Expected<Variant> v = Variant::parse(s.item.tokens, def, c.rule);
    ASSERT_TRUE(v.ok()) << v.error().message << "\n  blamed: " << blamed(s.lexed, s.source, v.error());
    EXPECT_EQ(v->name, c.label);
    // The identifier is compared as a token position, so a variant that was renamed must still
    // refer to its own token in the input.
    EXPECT_EQ(v->ident, def.ident);
  }
}

// One refused variant; `blamed` is the source text under the error's span, compared character for
// character, including any line break inside it.
struct Refused {
  std::string_view variant;
  std::optional<RenameRule> rule = std::nullopt;
  std::string_view message;
  std::string_view blamed;
};

TEST(Variant, RefusesFieldsAndBadAttributes) {
  // Empty `()` and `{}` are refused like filled ones: what counts is that the variant has a field
  // list, not how many fields are in it.
  constexpr std::string_view kNonCLike = "non-C-like enums are not supported";
  const Refused cases[] = {
      {.variant = "A(i32)", .message = kNonCLike, .blamed = "A(i32)"},
      {.variant = "A()", .message = kNonCLike, .blamed = "A()"},
      {.variant = "A { x: i32 }", .message = kNonCLike, .blamed = "A { x: i32 }"},
      {.variant = "A {}", .rule = RenameRule::SnakeCase, .message = kNonCLike, .blamed = "A {}"},
      // The whole variant is blamed, attributes and discriminant included, and the field check
      // comes before the attributes are read.
      {.variant = "/// Doc.\n#[tarvel(bogus)] A(i32, u8) = 4",
       .message = kNonCLike,
       .blamed = "/// Doc.\n#[tarvel(bogus)] A(i32, u8) = 4"},
      {.variant = R"(#[tarvel(rename_all = "kebab-case")] A)",
       .message = "rename_all is a container attribute",
       .blamed = "rename_all"},
      {.variant = "#[tarvel(name = 1)] A", .message = "expected a string literal", .blamed = "1"},
      {.variant = "#[tarvel] A", .message = "expected a #[tarvel(...)]", .blamed = "tarvel"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.variant);
    Parsed s = parse_enum(c.variant);
    ASSERT_EQ(s.item.variants.size(), 1u);
    // The bogus attribute on `A(i32, u8) = 4` would be an error of its own, so getting the field
    // message for that case proves the order of the two checks.
    Expected<Variant> v = Variant::parse(s.item.tokens, s.item.variants[0], c.rule);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message, c.message);
    EXPECT_EQ(blamed(s.lexed, s.source, v.error()), c.blamed);
  }
}

// Each variant is read on its own: equal labels are not this step's concern.
TEST(Variant, KeepsDeclarationOrderAndAllowsEqualLabels) {
  // The first two variants meet through the rule, as both `FooBar` and `foo_bar` give `foo_bar`;
  // the last two meet through equal overrides, which the rule leaves alone.
  Parsed s = parse_enum(R"(FooBar, foo_bar, #[tarvel(name = "x")] X, #[tarvel(name = "x")] Y)");
  ASSERT_EQ(s.item.variants.size(), 4u);
  std::vector<std::string> labels;
  for (const VariantDef& def : s.item.variants) {
    Expected<Variant> v = Variant::parse(s.item.tokens, def, RenameRule::SnakeCase);
    ASSERT_TRUE(v.ok()) << v.error().message;
    labels.push_back(v->name);
    // Equal labels must not blur the variants: `X` and `Y` share the label `x`, but each result
    // still names its own identifier.
    EXPECT_EQ(s.item.tokens.text_of(v->ident), s.item.tokens.text_of(def.ident));
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"foo_bar", "foo_bar", "x", "x"}));
}

}  // namespace
}  // namespace tarvel
