/*
 * Checks how one struct field becomes a database name, a field identifier and a type. A test lexes
 * and parses a small struct, passes its token stream, one field definition and an optional rename
 * rule to Field::parse, then compares either the result or the error's message and blamed source
 * text. The identifier and type of a result are positions in the parsed struct's tokens, so the
 * Parsed value has to stay alive while they are read. The last test also swaps the internal error
 * hook and must put the failing one back.
 */
#include "composites.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "generics.hpp"
#include "support.hpp"
#include "syntax.hpp"

namespace tarvel {
namespace {

using test::blamed;
using test::parse_ok;
using test::Parsed;
using test::same_tokens;

// `struct S { <field> }`, lexed and parsed.
Parsed parse_struct_field(std::string_view field) { return parse_ok("struct S {\n" + std::string(field) + "\n}"); }

// One accepted field. Leaving out `rule` means no renaming; `name` is the derived name, while
// `ident` and `ty` are spelled as in the source because renaming must not touch them.
struct Named {
  std::string_view field;
  std::optional<RenameRule> rule = std::nullopt;
  std::string_view name;
  std::string_view ident;
  std::string_view ty;
};

TEST(Field, NameIsOverrideElseUnrawIdentifierByRule) {
  const Named cases[] = {
      {.field = "user_id: i32", .name = "user_id", .ident = "user_id", .ty = "i32"},
      {.field = "user_id: i32", .rule = RenameRule::CamelCase, .name = "userId", .ident = "user_id", .ty = "i32"},
      {.field = "UserID: i32", .rule = RenameRule::SnakeCase, .name = "user_id", .ident = "UserID", .ty = "i32"},
      // A raw identifier loses its `r#` in the database name and keeps it for the field access.
      {.field = "r#type: String", .name = "type", .ident = "r#type", .ty = "String"},
      {.field = "r#type: String", .rule = RenameRule::Uppercase, .name = "TYPE", .ident = "r#type", .ty = "String"},
      {.field = "r#my_type: u8", .rule = RenameRule::PascalCase, .name = "MyType", .ident = "r#my_type", .ty = "u8"},
      // An explicit name is taken verbatim: no prefix removal, no rule.
      {.field = R"(#[tarvel(name = "r#x")] x: u8)", .name = "r#x", .ident = "x", .ty = "u8"},
      {.field = R"(#[tarvel(name = "FooBar")] a: u8)",
       .rule = RenameRule::SnakeCase,
       .name = "FooBar",
       .ident = "a",
       .ty = "u8"},
      // Visibility, documentation and flags that mean nothing on a field change nothing; the type
      // is kept as written.
      {.field = "/// Doc.\n#[serde(skip)] #[tarvel(transparent)] pub(crate) long_name: Vec<Option<&'static str>>",
       .rule = RenameRule::KebabCase,
       .name = "long-name",
       .ident = "long_name",
       .ty = "Vec<Option<&'static str>>"},
      {.field = "#[tarvel(allow_mismatch)] pub f: [u8; 4]", .name = "f", .ident = "f", .ty = "[u8; 4]"},
  };
  for (const Named& c : cases) {
    SCOPED_TRACE(c.field);
    Parsed s = parse_struct_field(c.field);
    ASSERT_EQ(s.item.fields.size(), 1u);
    const FieldDef& def = s.item.fields[0];
    // For `UserID: i32` with SnakeCase the name comes out as `user_id`, yet the identifier still
    // has to be the token `UserID`, since that is how Rust code reaches the field.
    Expected<Field> f = Field::parse(s.item.tokens, def, c.rule);
    ASSERT_TRUE(f.ok()) << f.error().message << "\n  blamed: " << blamed(s.lexed, s.source, f.error());
    EXPECT_EQ(f->name, c.name);
    EXPECT_EQ(f->ident, def.ident);
    EXPECT_EQ(s.item.tokens.text_of(f->ident), c.ident);
    // The type is a range of the struct's tokens, so it is copied into a stream of its own before
    // it is compared with the tokens of the expected text.
    TokenStream ty;
    ty.append(s.item.tokens, f->ty);
    EXPECT_TRUE(same_tokens(ty, c.ty));
  }
}

// One refused field; `blamed` is the exact source text that the error's span must cover, which
// pins down the offending word and not just the message.
struct Refused {
  std::string_view field;
  std::string_view message;
  std::string_view blamed;
};

TEST(Field, PassesAttributeFailuresThrough) {
  const Refused cases[] = {
      {.field = R"(#[tarvel(rename_all = "snake_case")] a: i32)",
       .message = "rename_all is a container attribute",
       .blamed = "rename_all"},
      {.field = "#[tarvel] a: i32", .message = "expected a #[tarvel(...)]", .blamed = "tarvel"},
      {.field = R"(#[tarvel(name = "ok")] #[tarvel(nme = "x")] a: i32)", .message = "unknown override", .blamed = "nme"},
      {.field = "#[tarvel(transparent, allow_mismatch)] a: i32",
       .message = "#[tarvel(transparent)] is not allowed with #[tarvel(allow_mismatch)]",
       .blamed = "allow_mismatch"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.field);
    Parsed s = parse_struct_field(c.field);
    ASSERT_EQ(s.item.fields.size(), 1u);
    // A rule is given although no name can result: the attribute failure has to surface whether or
    // not renaming was asked for.
    Expected<Field> f = Field::parse(s.item.tokens, s.item.fields[0], RenameRule::SnakeCase);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().message, c.message);
    EXPECT_EQ(blamed(s.lexed, s.source, f.error()), c.blamed);
  }
}

// Each field is read on its own: equal names are not this step's concern.
TEST(Field, KeepsDeclarationOrderAndAllowsEqualNames) {
  Parsed s = parse_ok(R"(struct S { foo_bar: i32, r#fooBar: i64, #[tarvel(name = "foo_bar")] z: u8 })");
  ASSERT_EQ(s.item.fields.size(), 3u);
  std::vector<std::string> names;
  for (const FieldDef& def : s.item.fields) {
    Expected<Field> f = Field::parse(s.item.tokens, def, RenameRule::SnakeCase);
    ASSERT_TRUE(f.ok()) << f.error().message;
    names.push_back(f->name);
  }
  // Three routes lead to one name: `foo_bar` is already snake case, `r#fooBar` loses its prefix
  // and is converted, and `z` takes its override verbatim.
  EXPECT_EQ(names, (std::vector<std::string>{"foo_bar", "foo_bar", "foo_bar"}));
}

// A broken invariant is a compile error at the call site, never an abort, and it is reported to the
// hook that makes the engine's tests fail.
std::vector<std::string> reported;
void record_internal_error(const std::string& message) { reported.push_back(message); }

TEST(Field, AFieldWithoutIdentifierIsAnInternalError) {
  // The parser accepts a tuple struct and yields a field without a name, which is the state that
  // Field::parse treats as a broken invariant.
  Parsed s = parse_ok("struct S(i32);");
  ASSERT_EQ(s.item.fields.size(), 1u);
  // The list outlives a single run of the test, so entries from an earlier repetition would break
  // the comparison at the end.
  reported.clear();
  set_internal_error_hook(record_internal_error);
  Expected<Field> f = Field::parse(s.item.tokens, s.item.fields[0], std::nullopt);
  // The failing hook goes back before the first assertion on the result, because a failed ASSERT
  // returns at once and would leave the recorder installed for later tests.
  set_internal_error_hook(test::fail_on_internal_error);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().message, "tarvel-derive: internal error: a composite field without an identifier");
  EXPECT_EQ(f.error().start, kCallSite);
  EXPECT_EQ(f.error().end, kCallSite);
  // Comparing whole vectors checks that the hook was called exactly once and with the same message
  // that the caller receives.
  EXPECT_EQ(reported, std::vector<std::string>{f.error().message});
}

}  // namespace
}  // namespace tarvel
