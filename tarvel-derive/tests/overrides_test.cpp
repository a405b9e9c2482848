/*
 * Checks how the settings in tarvel attributes are gathered into one Overrides value, and which
 * message and source text a refused setting produces. Each case puts its attributes before `struct
 * S;`, lexes and parses the result, and passes the item's tokens and attributes to
 * Overrides::extract with a flag for container or not. Accepted cases then compare the name, the
 * rename rule and both flags, while refused cases compare the message and the text it blames.
 * Errors hold span handles, so they can be turned back into text only with the Parsed value they
 * came from. The last test uses parse_meta_list as its reference and expects the same error from
 * both.
 */
#include "overrides.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "support.hpp"
#include "syntax.hpp"

namespace tarvel {
namespace {

using test::blamed;
using test::Parsed;

// `<attrs> struct S;`, lexed and parsed; the attributes under test are the item's.
Parsed parse_with_attrs(std::string_view attrs) { return test::parse_ok(std::string(attrs) + "\nstruct S;"); }

// The two raw literals join into a single string. Every row with a bad rule name expects this full
// text, so a rule that is added, renamed or moved in the message has to be changed here too.
constexpr std::string_view kInvalidRule =
    R"(invalid rename_all rule, expected one of: "lowercase", "UPPERCASE", "PascalCase", "camelCase", )"
    R"("snake_case", "SCREAMING_SNAKE_CASE", "kebab-case", "SCREAMING-KEBAB-CASE", "Train-Case")";

// The defaults describe attributes that set nothing, so a row names only what it expects to
// change. All the fields are compared for every row, which also catches a setting that appears
// without being asked for.
struct Accepted {
  std::string_view attrs;
  // True for attributes on the item itself, false for those on a variant or field.
  bool container = true;
  // Unset and empty are different results: `name = ""` must give an empty name and not nullopt.
  std::optional<std::string_view> name = std::nullopt;
  std::optional<RenameRule> rename_all = std::nullopt;
  bool transparent = false;
  bool allow_mismatch = false;
};

// Settings add up across all the attributes of the item. A repeated flag is harmless, and for a
// repeated value the later one wins, so `name = "a", name = "b"` gives b. Paths such as
// `tarvel::x` and `::tarvel` are not this attribute, and their bogus contents are never judged. A
// name is taken as written, so `"r#x"` keeps its prefix.
TEST(Overrides, ReadsSettingsInSourceOrder) {
  const Accepted cases[] = {
      {.attrs = ""},
      {.attrs = "/// A documentation comment.\n/** And a block one. */"},
      {.attrs = R"(#[doc = "x"] #[serde(rename = "y")] #[tarvel::x(bogus)] #[::tarvel(bogus)] #[other])"},
      {.attrs = "#[tarvel()]"},
      {.attrs = "#[tarvel(transparent,)]", .transparent = true},
      {.attrs = "#[tarvel[transparent]]", .transparent = true},
      {.attrs = "#[tarvel{allow_mismatch}]", .allow_mismatch = true},
      {.attrs = "#[tarvel(transparent, transparent)] #[tarvel(transparent)]", .transparent = true},
      {.attrs = "#[tarvel(allow_mismatch)] #[tarvel(allow_mismatch,)]", .allow_mismatch = true},
      {.attrs = R"(#[tarvel(name = "a", name = "b")])", .name = "b"},
      {.attrs = R"(#[tarvel(name = "a")] /// Doc.
                   #[tarvel(name = "b")])",
       .name = "b"},
      {.attrs = R"(#[tarvel(name = "")])", .name = ""},
      {.attrs = R"(#[tarvel(name = "a\"b\n\u{e9}")])", .name = "a\"b\n\xc3\xa9"},
      {.attrs = R"(#[tarvel(name = r#"a"b\n"#)])", .name = R"(a"b\n)"},
      {.attrs = R"(#[tarvel(name = "r#x")])", .name = "r#x"},
      {.attrs = R"(#[tarvel(rename_all = "snake_case")])", .rename_all = RenameRule::SnakeCase},
      {.attrs = R"(#[tarvel(rename_all = "lowercase")] #[tarvel(rename_all = r"Train-Case")])",
       .rename_all = RenameRule::TrainCase},
      {.attrs = R"(#[tarvel(allow_mismatch, name = "m", rename_all = "camelCase")])",
       .name = "m",
       .rename_all = RenameRule::CamelCase,
       .allow_mismatch = true},
      // On a variant or field the flags are accepted (the callers ignore them) and `name` is read.
      {.attrs = "#[tarvel(transparent)]", .container = false, .transparent = true},
      {.attrs = "#[tarvel(allow_mismatch)]", .container = false, .allow_mismatch = true},
      {.attrs = R"(#[tarvel(name = "f")])", .container = false, .name = "f"},
      // Pasted macro fragments arrive in invisible groups.
      {.attrs = R"(#[tarvel(«name = "x"»)])", .name = "x"},
      {.attrs = R"(#[tarvel(name = «"x"»)])", .name = "x"},
      {.attrs = "#[«tarvel(transparent)»]", .transparent = true},
      // The raw identifier names the same attribute, as the compiler resolves it.
      {.attrs = R"(#[r#tarvel(name = "x")])", .name = "x"},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.attrs);
    Parsed s = parse_with_attrs(c.attrs);
    Expected<Overrides> o = Overrides::extract(s.item.tokens, s.item.attrs, c.container);
    // The checks below read the value, which exists only on success, so a refused row ends the
    // test here and prints its message and the text it blames.
    ASSERT_TRUE(o.ok()) << o.error().message << "\n  blamed: " << blamed(s.lexed, s.source, o.error());
    EXPECT_EQ(o->name, c.name);
    EXPECT_EQ(o->rename_all, c.rename_all);
    EXPECT_EQ(o->transparent, c.transparent);
    EXPECT_EQ(o->allow_mismatch, c.allow_mismatch);
  }
}

TEST(Overrides, AcceptsEveryRuleName) {
  // The names come from the table itself, so a rule added to RENAME_RULES is tested without any
  // change here.
  for (size_t i = 0; i < RENAME_RULES.size(); ++i) {
    std::string attrs = "#[tarvel(rename_all = \"" + std::string(RENAME_RULES[i]) + "\")]";
    SCOPED_TRACE(attrs);
    Parsed s = parse_with_attrs(attrs);
    Expected<Overrides> o = Overrides::extract(s.item.tokens, s.item.attrs, true);
    ASSERT_TRUE(o.ok()) << o.error().message;
    ASSERT_TRUE(o->rename_all.has_value());
    // A rule's numeric value must equal its position in the table. Reordering the names without
    // reordering the values would silently select another rule, and this line would catch it.
    EXPECT_EQ(o->rename_all->value(), i);
  }
}

// One attribute list that must be refused, with the exact message and the source text the error
// has to cover.
struct Refused {
  std::string_view attrs;
  bool container = true;
  std::string_view message;
  std::string_view blamed;
};

// The rows also fix the order of the checks. With container false, `rename_all = 5` complains
// about the position and not about the value; with container true the same text complains about
// the value. A word is valid only in its own form, so a bare `name` and `transparent = "x"` are
// both unknown.
TEST(Overrides, RefusesBadSettingsAtTheOffendingSyntax) {
  // The message opens with the flag that was met first, while the blame falls on the second. After
  // `allow_mismatch` and then `transparent`, the text starts with allow_mismatch and the blamed
  // source is `transparent`.
  constexpr std::string_view kAllowThenTransparent =
      "#[tarvel(allow_mismatch)] is not allowed with #[tarvel(transparent)]";
  // The mirror case, for `transparent` met first. Here the blamed source is `allow_mismatch`.
  constexpr std::string_view kTransparentThenAllow =
      "#[tarvel(transparent)] is not allowed with #[tarvel(allow_mismatch)]";
  const Refused cases[] = {
      // Not the list form.
      {.attrs = "#[tarvel]", .container = false, .message = "expected a #[tarvel(...)]", .blamed = "tarvel"},
      {.attrs = R"(#[tarvel = "x"])", .message = "expected a #[tarvel(...)]", .blamed = R"(tarvel = "x")"},
      {.attrs = "/// Doc.\n#[tarvel]", .message = "expected a #[tarvel(...)]", .blamed = "tarvel"},
      // The two flags exclude each other in either order, within and across attributes; the one met
      // second is blamed.
      {.attrs = "#[tarvel(allow_mismatch)] #[tarvel(transparent)]",
       .message = kAllowThenTransparent,
       .blamed = "transparent"},
      {.attrs = "#[tarvel(transparent)] #[tarvel(allow_mismatch)]",
       .message = kTransparentThenAllow,
       .blamed = "allow_mismatch"},
      {.attrs = "#[tarvel(transparent, allow_mismatch)]",
       .container = false,
       .message = kTransparentThenAllow,
       .blamed = "allow_mismatch"},
      {.attrs = "#[tarvel(allow_mismatch, allow_mismatch, transparent)]",
       .message = kAllowThenTransparent,
       .blamed = "transparent"},
      // Unknown flag words, compared as exact single identifiers.
      {.attrs = "#[tarvel(foo)]", .message = "unknown override", .blamed = "foo"},
      {.attrs = "#[tarvel(Transparent)]", .message = "unknown override", .blamed = "Transparent"},
      {.attrs = "#[tarvel(name)]", .message = "unknown override", .blamed = "name"},
      {.attrs = "#[tarvel(a::transparent)]", .message = "unknown override", .blamed = "a::transparent"},
      {.attrs = "#[tarvel(::transparent)]", .message = "unknown override", .blamed = "::transparent"},
      // `rename_all` off the item fails before its value is looked at.
      {.attrs = R"(#[tarvel(rename_all = "snake_case")])",
       .container = false,
       .message = "rename_all is a container attribute",
       .blamed = "rename_all"},
      {.attrs = "#[tarvel(rename_all = 5)]",
       .container = false,
       .message = "rename_all is a container attribute",
       .blamed = "rename_all"},
      {.attrs = R"(#[tarvel(rename_all = "bogus")])",
       .container = false,
       .message = "rename_all is a container attribute",
       .blamed = "rename_all"},
      // Unknown keys fail before their value is looked at.
      {.attrs = "#[tarvel(nam = 5)]", .message = "unknown override", .blamed = "nam"},
      {.attrs = R"(#[tarvel(Name = "x")])", .message = "unknown override", .blamed = "Name"},
      {.attrs = R"(#[tarvel(x::name = "x")])", .message = "unknown override", .blamed = "x::name"},
      {.attrs = R"(#[tarvel(transparent = "x")])", .message = "unknown override", .blamed = "transparent"},
      // Values that are not plain or raw string literals.
      {.attrs = "#[tarvel(name = 5)]", .message = "expected a string literal", .blamed = "5"},
      {.attrs = R"(#[tarvel(name = b"x")])", .message = "expected a string literal", .blamed = R"(b"x")"},
      {.attrs = "#[tarvel(name = 'x')]", .message = "expected a string literal", .blamed = "'x'"},
      {.attrs = "#[tarvel(name = true)]", .container = false, .message = "expected a string literal", .blamed = "true"},
      {.attrs = R"(#[tarvel(name = concat!("a", "b"))])",
       .message = "expected a string literal",
       .blamed = R"(concat!("a", "b"))"},
      {.attrs = "#[tarvel(rename_all = 5)]", .message = "expected a string literal", .blamed = "5"},
      // A suffix makes it another literal.
      {.attrs = R"(#[tarvel(name = "mood"bogus)])", .message = "expected a string literal", .blamed = R"("mood"bogus)"},
      {.attrs = R"(#[tarvel(rename_all = r"snake_case"x)])",
       .message = "expected a string literal",
       .blamed = R"(r"snake_case"x)"},
      // Rule names are matched exactly.
      {.attrs = R"(#[tarvel(rename_all = "Snake_Case")])", .message = kInvalidRule, .blamed = R"("Snake_Case")"},
      {.attrs = R"(#[tarvel(rename_all = r"snake-case")])", .message = kInvalidRule, .blamed = R"(r"snake-case")"},
      {.attrs = R"(#[tarvel(rename_all = "")])", .message = kInvalidRule, .blamed = R"("")"},
      // An invalid earlier value fails even when a valid one follows.
      {.attrs = R"(#[tarvel(rename_all = "bogus", rename_all = "snake_case")])",
       .message = kInvalidRule,
       .blamed = R"("bogus")"},
      {.attrs = R"(#[tarvel(name = "a")] #[tarvel(name = 5)])", .message = "expected a string literal", .blamed = "5"},
      // Nested lists, over the whole item.
      {.attrs = R"(#[tarvel(name("x"))])", .message = "unknown attribute", .blamed = R"(name("x"))"},
      {.attrs = "#[tarvel(transparent[])]", .message = "unknown attribute", .blamed = "transparent[]"},
      {.attrs = "#[tarvel(a::b{c = 1})]", .container = false, .message = "unknown attribute", .blamed = "a::b{c = 1}"},
      // The first failure ends the walk.
      {.attrs = "#[tarvel(foo)] #[tarvel]", .message = "unknown override", .blamed = "foo"},
      {.attrs = "#[tarvel] #[tarvel(foo)]", .message = "expected a #[tarvel(...)]", .blamed = "tarvel"},
      {.attrs = "#[tarvel(name = 5, foo)]", .message = "expected a string literal", .blamed = "5"},
      {.attrs = R"(#[tarvel(name = "ok")] #[tarvel(rename_all = 1, foo)])",
       .container = false,
       .message = "rename_all is a container attribute",
       .blamed = "rename_all"},
      // A pasted attribute is read as its contents.
      {.attrs = "#[«tarvel(foo)»]", .message = "unknown override", .blamed = "foo"},
      {.attrs = "#[tarvel(«foo»)]", .message = "unknown override", .blamed = "foo"},
      {.attrs = "#[r#tarvel(junk)]", .message = "unknown override", .blamed = "junk"},
      {.attrs = "#[r#tarvel]", .message = "expected a #[tarvel(...)]", .blamed = "r#tarvel"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.attrs);
    Parsed s = parse_with_attrs(c.attrs);
    Expected<Overrides> o = Overrides::extract(s.item.tokens, s.item.attrs, c.container);
    // The error may be read only when there is one, so a row that is wrongly accepted stops the
    // test before the comparisons.
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.error().message, c.message);
    // Comparing the blamed text as well separates rows that share a message. An unknown key blames
    // just the key, as in `nam`, but a nested list blames the whole entry, as in `name("x")`.
    EXPECT_EQ(blamed(s.lexed, s.source, o.error()), c.blamed);
  }
}

// A list that does not parse as meta items fails with the meta parser's own diagnostic, even where
// an item before the bad one would have been refused on its own.
TEST(Overrides, PassesMetaParseFailuresThrough) {
  // In every row the last attribute holds the list that does not parse. Most of these lists begin
  // with `foo`, which would be an unknown override on its own, so they show that a list is parsed
  // to its end before any of its items is judged.
  const std::string_view cases[] = {
      "#[tarvel(foo, name = )]",
      "#[tarvel(transparent,, allow_mismatch)]",
      R"(#[tarvel(rename-all = "x")])",
      R"(#[tarvel(= "x")])",
      R"(#[tarvel(transparent)] #[tarvel(foo, "x")])",
      // Values that are not expressions.
      "#[tarvel(foo, name = 1 +)]",
      "#[tarvel(foo, name = ;)]",
      "#[tarvel(foo, name = if)]",
      R"(#[tarvel(foo, x = "a" {1})])",
  };
  for (std::string_view attrs : cases) {
    SCOPED_TRACE(attrs);
    Parsed s = parse_with_attrs(attrs);
    // Calling back() on an empty vector is undefined behaviour, so the attribute list is checked
    // first.
    ASSERT_FALSE(s.item.attrs.empty());
    const Attribute& bad = s.item.attrs.back();
    // The same tokens are parsed directly, starting at the attribute's arguments, to obtain the
    // expected error. The test therefore does not repeat the parser's wording and keeps working if
    // that wording changes.
    Expected<std::vector<MetaItem>> meta = parse_meta_list(s.item.tokens, bad.args.begin);
    // If the list did parse, the row would no longer test what it is meant to, and there would be
    // no error to compare with.
    ASSERT_FALSE(meta.ok());
    Expected<Overrides> o = Overrides::extract(s.item.tokens, s.item.attrs, true);
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.error().message, meta.error().message);
    // Both errors come from the same token stream, so their span handles can be compared directly
    // without being turned into text.
    EXPECT_EQ(o.error().start, meta.error().start);
    EXPECT_EQ(o.error().end, meta.error().end);
    // Shows that the shared message really is a parse failure and not the refusal that `foo` would
    // have earned by itself.
    EXPECT_NE(o.error().message, "unknown override");
  }
}

}  // namespace
}  // namespace tarvel
