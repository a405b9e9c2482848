#include "tosql.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fromsql.hpp"
#include "support.hpp"

namespace tarvel {
namespace {

using test::domain_accepts;
using test::fields_in;
using test::header_of;
using test::lex_ok;
using test::same_tokens;
using test::strict_accepts;

// The enum `to_sql` body around the given variant-to-label arms.
std::string enum_to_sql(std::string_view arms) {
  return "let s = match *self {" + std::string(arms) +
         "};"
         "buf.extend_from_slice(s.as_bytes());"
         "std::result::Result::Ok(tarvel_types::IsNull::No)";
}

// The composite `to_sql` body around the given name-match arms.
std::string composite_to_sql(std::string_view arms) {
  return "let fields = match *_type.kind() {"
         "  tarvel_types::Kind::Composite(ref fields) => fields,"
         "  _ => unreachable!(),"
         "};"
         "buf.extend_from_slice(&(fields.len() as i32).to_be_bytes());"
         "for field in fields {"
         "  buf.extend_from_slice(&field.type_().oid().to_be_bytes());"
         "  let base = buf.len();"
         "  buf.extend_from_slice(&[0; 4]);"
         "  let r = match field.name() {" +
         std::string(arms) +
         "    _ => unreachable!(),"
         "  };"
         "  let count = match r? {"
         "    tarvel_types::IsNull::Yes => -1,"
         "    tarvel_types::IsNull::No => {"
         "      let len = buf.len() - base - 4;"
         "      if len > i32::max_value() as usize {"
         "        return std::result::Result::Err("
         "          std::convert::Into::into(\"value too large to transmit\"));"
         "      }"
         "      len as i32"
         "    }"
         "  };"
         "  buf[base..base + 4].copy_from_slice(&count.to_be_bytes());"
         "}"
         "std::result::Result::Ok(tarvel_types::IsNull::No)";
}

// The `to_sql` body of a struct without fields.
const char kEmptyCompositeToSql[] =
    "let fields = match *_type.kind() {"
    "  tarvel_types::Kind::Composite(ref fields) => fields,"
    "  _ => unreachable!(),"
    "};"
    "buf.extend_from_slice(&(fields.len() as i32).to_be_bytes());"
    "for _ in fields { unreachable!() }"
    "std::result::Result::Ok(tarvel_types::IsNull::No)";

const char kTransparentToSql[] = "tarvel_types::ToSql::to_sql(&self.0, _type, buf)";
const char kDomainToSql[] =
    "let type_ = match *_type.kind() {"
    "  tarvel_types::Kind::Domain(ref type_) => type_,"
    "  _ => unreachable!(),"
    "};"
    "tarvel_types::ToSql::to_sql(&self.0, type_, buf)";

TEST(ToSqlBodies, TransparentAndDomain) {
  EXPECT_TRUE(same_tokens(test::built(tosql::transparent_body), kTransparentToSql));
  EXPECT_TRUE(same_tokens(test::built(tosql::domain_body), kDomainToSql));
  TokenStream t = test::built(tosql::transparent_body);
  ASSERT_TRUE(t.is_literal(11));
  EXPECT_EQ(t.text_of(11), "0");
}

TEST(ToSqlBodies, EnumWritesEachVariantsLabel) {
  Lexed l = lex_ok("Mood Happy r#type");
  std::vector<Variant> variants = {{.ident = 1, .name = "happy"}, {.ident = 2, .name = "r#type"}};
  TokenStream out = test::built(tosql::enum_body, l.tokens, 0, variants);
  EXPECT_TRUE(same_tokens(out, test::tpl(enum_to_sql("Mood::Happy => \"happy\", Mood::r#type => \"r#type\","))));
  // Identifiers keep the user's spans in every repetition; labels are the generator's.
  uint32_t arms[] = {7, 15};
  for (uint32_t a : arms) {
    EXPECT_EQ(out[a].span, l.tokens[0].span);
    EXPECT_EQ(out[a + 3].span, l.tokens[a == 7 ? 1 : 2].span);
    EXPECT_EQ(out[a + 6].span, kCallSite);
  }
}

// An enum without variants has no value to write: the body is the empty match alone, whose type
// is the never type (a `let s = match *self {}` would leave `s` without a type).
TEST(ToSqlBodies, EnumWithoutVariantsIsTheEmptyMatchAlone) {
  Lexed l = lex_ok("Never");
  EXPECT_TRUE(same_tokens(test::built(tosql::enum_body, l.tokens, 0u, std::vector<Variant>{}), "match *self {}"));
}

TEST(ToSqlBodies, CompositeMatchesDatabaseNamesToFields) {
  Lexed l = lex_ok("user_id: i32; r#type: Vec<u8>");
  std::vector<Field> fields = fields_in(l.tokens, {"userId", "type"});
  TokenStream out = test::built(tosql::composite_body, l.tokens, fields);
  EXPECT_TRUE(same_tokens(
      out, test::tpl(composite_to_sql(
               "\"userId\" => tarvel_types::ToSql::to_sql(&self.user_id, field.type_(), buf),"
               "\"type\" => tarvel_types::ToSql::to_sql(&self.r#type, field.type_(), buf),"))));
  for (uint32_t i = 0; i < out.size(); ++i) {
    if (out.is_ident(i, "user_id")) {
      EXPECT_EQ(out[i].span, l.tokens[0].span);
    }
    if (out.is_ident(i, "r#type")) {
      EXPECT_EQ(out[i].span, l.tokens[fields[1].ident].span);
    }
  }
}

// A struct without fields writes the count 0 and nothing else; its loop body is the unreachable arm
// alone (a name match with only that arm would leave `r` without a type).
TEST(ToSqlBodies, CompositeWithoutFieldsWritesOnlyTheCount) {
  Lexed l = lex_ok("");
  EXPECT_TRUE(same_tokens(test::built(tosql::composite_body, l.tokens, std::vector<Field>{}), kEmptyCompositeToSql));
}

TEST(ToSqlBound, IsTheTwoSegmentPathAtTheCallSite) {
  TokenStream b = tosql::new_tosql_bound();
  EXPECT_TRUE(same_tokens(b, "tarvel_types::ToSql"));
  for (uint32_t i = 0; i < b.size(); ++i) EXPECT_EQ(b[i].span, kCallSite);
}

// Parses the lexed item and runs the ToSql driver on it.
Expected<TokenStream> run(const Lexed& l) { return test::parse_and_expand(l, expand_derive_tosql); }

std::string tosql_block(std::string_view header, std::string_view to_sql, std::string_view accepts) {
  return std::string(header) +
         "{"
         "  fn to_sql(&self,"
         "            _type: &tarvel_types::Type,"
         "            buf: &mut tarvel_types::private::BytesMut)"
         "            -> std::result::Result<tarvel_types::IsNull,"
         "                                   std::boxed::Box<std::error::Error +"
         "                                                   std::marker::Sync +"
         "                                                   std::marker::Send>> {" +
         std::string(to_sql) +
         "  }"
         "  fn accepts(type_: &tarvel_types::Type) -> bool {" +
         std::string(accepts) +
         "  }"
         "  tarvel_types::to_sql_checked!();"
         "}";
}

TEST(ToSqlExpand, EveryShape) {
  const std::vector<test::Expansion> cases = {
      {.source = "#[tarvel(transparent)] struct Meters(f64);",
       .expected = tosql_block("impl tarvel_types::ToSql for Meters", kTransparentToSql,
                               "<f64 as ::tarvel_types::ToSql>::accepts(type_)")},
      // The name override names the domain; rename_all has nothing to rename.
      {.source = "#[tarvel(name = \"temp\", rename_all = \"UPPERCASE\")] pub struct Celsius(pub f64);",
       .expected = tosql_block("impl tarvel_types::ToSql for Celsius", kDomainToSql,
                               domain_accepts("\"temp\"", "f64"))},
      {.source = "struct r#Type(Option<i64>);",
       .expected = tosql_block("impl tarvel_types::ToSql for r#Type", kDomainToSql,
                               domain_accepts("\"r#Type\"", "Option<i64>"))},
      {.source = "#[tarvel(name = \"mood\", rename_all = \"snake_case\")] enum Mood { Happy, VerySad }",
       .expected = tosql_block("impl tarvel_types::ToSql for Mood",
                               enum_to_sql("Mood::Happy => \"happy\", Mood::VerySad => \"very_sad\","),
                               strict_accepts("Enum", "\"mood\"", "2usize",
                                              "\"happy\" => true, \"very_sad\" => true,"))},
      {.source = "#[tarvel(allow_mismatch)] enum E { #[tarvel(name = \"x\")] A = 1, r#type }",
       .expected = tosql_block("impl tarvel_types::ToSql for E", enum_to_sql("E::A => \"x\", E::r#type => \"r#type\","),
                               "type_.name() == \"E\"")},
      {.source = "enum Never {}",
       .expected = tosql_block("impl tarvel_types::ToSql for Never", "match *self {}",
                               strict_accepts("Enum", "\"Never\"", "0usize", ""))},
      {.source = "#[tarvel(rename_all = \"camelCase\")]\n"
                 "struct r#Row { user_id: i32, #[tarvel(name = \"Z\")] pub z: Vec<u8>, r#type: Option<String> }",
       .expected = tosql_block(
           "impl tarvel_types::ToSql for r#Row",
           composite_to_sql("\"userId\" => tarvel_types::ToSql::to_sql(&self.user_id, field.type_(), buf),"
                            "\"Z\" => tarvel_types::ToSql::to_sql(&self.z, field.type_(), buf),"
                            "\"type\" => tarvel_types::ToSql::to_sql(&self.r#type, field.type_(), buf),"),
           strict_accepts("Composite", "\"r#Row\"", "3usize",
                          "\"userId\" => { <i32 as ::tarvel_types::ToSql>::accepts(f.type_()) }"
                          "\"Z\" => { <Vec<u8> as ::tarvel_types::ToSql>::accepts(f.type_()) }"
                          "\"type\" => { <Option<String> as ::tarvel_types::ToSql>::accepts(f.type_()) }"))},
      {.source = "struct Empty {}",
       .expected = tosql_block("impl tarvel_types::ToSql for Empty", kEmptyCompositeToSql,
                               strict_accepts("Composite", "\"Empty\"", "0usize", ""))},
  };
  test::expect_expansions(cases, expand_derive_tosql);
}

TEST(ToSqlExpand, HeaderBoundsEveryTypeParameter) {
  struct Case {
    std::string source;
    std::string header;
  };
  const std::vector<Case> cases = {
      {.source = "struct Pair<T: Clone, U = i32> where U: Copy { left: T, right: U }",
       .header = "impl<T: Clone + tarvel_types::ToSql, U: tarvel_types::ToSql> tarvel_types::ToSql for Pair<T, U> "
                 "where U: Copy"},
      {.source = "struct Point { x: i32 }", .header = "impl tarvel_types::ToSql for Point"},
      {.source = "struct G<'b, T: Clone = i32, U, const N: usize = 3> where T: Copy { x: &'b [T; N], u: U }",
       .header = "impl<'b, T: Clone + tarvel_types::ToSql, U: tarvel_types::ToSql, const N: usize> "
                 "tarvel_types::ToSql for G<'b, T, U, N> where T: Copy"},
      {.source = "struct L<'b: 'c, 'c, T>(&'b &'c T);",
       .header = "impl<'b: 'c, 'c, T: tarvel_types::ToSql> tarvel_types::ToSql for L<'b, 'c, T>"},
      {.source = "struct W<T: Clone +>(T);",
       .header = "impl<T: Clone + tarvel_types::ToSql> tarvel_types::ToSql for W<T>"},
      {.source = "struct S<T> where { t: T }", .header = "impl<T: tarvel_types::ToSql> tarvel_types::ToSql for S<T>"},
      {.source = "struct K<const N: usize>([u8; N]);",
       .header = "impl<const N: usize> tarvel_types::ToSql for K<N>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_TRUE(same_tokens(header_of(test::expand_ok(c.source, expand_derive_tosql)), c.header));
  }
}

TEST(ToSqlExpand, TemplateTokensAtTheCallSiteSplicedOnesAtTheirSource) {
  Lexed l = lex_ok("struct Pair<T> { left: T }");
  Expected<TokenStream> out = run(l);
  ASSERT_TRUE(out.ok()) << out.error().message;
  const TokenStream& o = *out;
  EXPECT_EQ(o[0].span, kCallSite);
  uint32_t for_kw = 0;
  while (for_kw < o.size() && !o.is_ident(for_kw, "for")) ++for_kw;
  ASSERT_TRUE(o.is_ident(for_kw + 1, "Pair"));
  EXPECT_EQ(o[for_kw + 1].span, l.tokens[1].span);
  // The field type `T` in the acceptance body is the user's token.
  uint32_t as_kw = o.size();
  for (uint32_t i = 0; i < o.size(); ++i) {
    if (o.is_ident(i, "as") && o.is_ident(i - 1, "T")) as_kw = i;
  }
  ASSERT_LT(as_kw, o.size());
  EXPECT_EQ(o[as_kw - 1].span, l.tokens[8].span);
  EXPECT_EQ(o[o.size() - 1].span, kCallSite);
}

// The refusals that only this driver's inputs show; shared_refusals holds the ones both give alike.
TEST(ToSqlExpand, Diagnostics) {
  const std::string named =
      "#[tarvel(transparent)] is not allowed with #[tarvel(name = \"...\")] or #[tarvel(rename_all = \"...\")]";
  const std::vector<test::Refusal> cases = {
      {.source = "#[tarvel(nam = 5)] struct S { x: i32 }", .message = "unknown override", .blamed = "nam"},
      // Checked before the shape, so even an enum with a data variant reports it.
      {.source = "#[tarvel(transparent, name = \"x\")] enum E { A(i32) }", .message = named},
      {.source = "/// Doc.\n#[tarvel(rename_all = \"lowercase\")]\n#[tarvel(transparent)]\npub struct S(i32);",
       .message = named},
      // The first variant or field that fails, with its own message and span.
      {.source = "enum E { A, /// Doc\n B(i32), C {} }",
       .message = "non-C-like enums are not supported",
       .blamed = "/// Doc\n B(i32)"},
      {.source = "#[tarvel(allow_mismatch)] enum E { A() }",
       .message = "non-C-like enums are not supported",
       .blamed = "A()"},
      {.source = "#[tarvel(rename_all = \"snake_case\")] enum E { #[tarvel(rename_all = \"kebab-case\")] A }",
       .message = "rename_all is a container attribute",
       .blamed = "rename_all"},
      {.source = "struct S { a: i32, #[tarvel(name = 5)] b: i32, #[tarvel(foo)] c: i32 }",
       .message = "expected a string literal",
       .blamed = "5"},
  };
  test::expect_refusals(cases, expand_derive_tosql);
  test::expect_refusals(test::shared_refusals("ToSql"), expand_derive_tosql);
}

// Settings that a field may carry are accepted on the only field of a transparent wrapper or a
// domain and change nothing in either derive.
TEST(ToSqlExpand, OnlyFieldSettingsHaveNoEffect) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"struct W(#[tarvel(name = \"x\", transparent)] #[doc = \"d\"] i32);", "struct W(#[doc = \"d\"] i32);"},
      {"#[tarvel(transparent)] struct W(#[tarvel(allow_mismatch)] pub i32);",
       "#[tarvel(transparent)] struct W(pub i32);"},
      {"#[r#tarvel(transparent)] struct W(#[r#tarvel(name = r\"y\")] i32);", "#[tarvel(transparent)] struct W(i32);"},
  };
  for (test::Driver expand : {expand_derive_tosql, expand_derive_fromsql}) {
    for (const auto& [with, without] : cases) {
      SCOPED_TRACE(with);
      EXPECT_EQ(to_string(test::expand_ok(with, expand)), to_string(test::expand_ok(without, expand)));
    }
  }
}

}  // namespace
}  // namespace tarvel
