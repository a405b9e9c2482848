#include "tosql.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.hpp"

namespace tarvel {
namespace {

using test::blamed;
using test::lex_ok;
using test::same_tokens;

// One Field per `ident: Type` declaration in `s` (declarations separated by `;`), with the
// database names `names` in order.
std::vector<Field> fields_in(const TokenStream& s, const std::vector<std::string>& names) {
  std::vector<Field> fields;
  uint32_t i = 0;
  for (const std::string& name : names) {
    Field f;
    f.name = name;
    f.ident = i;
    uint32_t ty = i + 2;
    i = ty;
    while (i < s.size() && !s.is_punct(i, ';')) i = s.next(i);
    f.ty = Range{ty, i};
    fields.push_back(f);
    ++i;
  }
  return fields;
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

const char kTransparentToSql[] = "tarvel_types::ToSql::to_sql(&self.0, _type, buf)";
const char kDomainToSql[] =
    "let type_ = match *_type.kind() {"
    "  tarvel_types::Kind::Domain(ref type_) => type_,"
    "  _ => unreachable!(),"
    "};"
    "tarvel_types::ToSql::to_sql(&self.0, type_, buf)";

TEST(ToSqlBodies, TransparentAndDomain) {
  EXPECT_TRUE(same_tokens(tosql::transparent_body(), kTransparentToSql));
  EXPECT_TRUE(same_tokens(tosql::domain_body(), kDomainToSql));
  TokenStream t = tosql::transparent_body();
  ASSERT_TRUE(t.is_literal(11));
  EXPECT_EQ(t.text_of(11), "0");
}

TEST(ToSqlBodies, EnumWritesEachVariantsLabel) {
  Lexed l = lex_ok("Mood Happy r#type");
  std::vector<Variant> variants = {{.ident = 1, .name = "happy"}, {.ident = 2, .name = "r#type"}};
  TokenStream out = tosql::enum_body(l.tokens, 0, variants);
  EXPECT_TRUE(same_tokens(out,
                          test::tpl("let s = match *self {"
                                 "  Mood::Happy => \"happy\","
                                 "  Mood::r#type => \"r#type\","
                                 "};"
                                 "buf.extend_from_slice(s.as_bytes());"
                                 "std::result::Result::Ok(tarvel_types::IsNull::No)")));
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
  EXPECT_TRUE(same_tokens(tosql::enum_body(l.tokens, 0, {}), "match *self {}"));
}

TEST(ToSqlBodies, CompositeMatchesDatabaseNamesToFields) {
  Lexed l = lex_ok("user_id: i32; r#type: Vec<u8>");
  std::vector<Field> fields = fields_in(l.tokens, {"userId", "type"});
  TokenStream out = tosql::composite_body(l.tokens, fields);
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
  EXPECT_TRUE(same_tokens(tosql::composite_body(l.tokens, {}),
                          "let fields = match *_type.kind() {"
                          "  tarvel_types::Kind::Composite(ref fields) => fields,"
                          "  _ => unreachable!(),"
                          "};"
                          "buf.extend_from_slice(&(fields.len() as i32).to_be_bytes());"
                          "for _ in fields { unreachable!() }"
                          "std::result::Result::Ok(tarvel_types::IsNull::No)"));
}

TEST(ToSqlBound, IsTheTwoSegmentPathAtTheCallSite) {
  TokenStream b = tosql::new_tosql_bound();
  EXPECT_TRUE(same_tokens(b, "tarvel_types::ToSql"));
  for (uint32_t i = 0; i < b.size(); ++i) EXPECT_EQ(b[i].span, kCallSite);
}

// Lexes and parses `source` and runs the ToSql driver on it.
Expected<TokenStream> run(const Lexed& l) {
  Expected<DeriveItem> item = parse_derive_item(l.tokens);
  if (!item) {
    ADD_FAILURE() << "parse failed: " << item.error().message;
    return item.error();
  }
  return expand_derive_tosql(std::move(*item));
}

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

std::string domain_accepts(std::string_view name, std::string_view ty) {
  return "if type_.name() != " + std::string(name) +
         " { return false; }"
         "match *type_.kind() {"
         "  ::tarvel_types::Kind::Domain(ref type_) => { <" +
         std::string(ty) +
         " as ::tarvel_types::ToSql>::accepts(type_) }"
         "  _ => false,"
         "}";
}

std::string strict_accepts(std::string_view kind, std::string_view name, std::string_view count,
                           std::string_view arms) {
  std::string list = kind == "Enum" ? "variants" : "fields";
  std::string var = kind == "Enum" ? "v" : "f";
  std::string scrutinee = kind == "Enum" ? "&**v" : "f.name()";
  return "if type_.name() != " + std::string(name) +
         " { return false; }"
         "match *type_.kind() {"
         "  ::tarvel_types::Kind::" +
         std::string(kind) + "(ref " + list + ") => {" + "    if " + list + ".len() != " + std::string(count) +
         " { return false; }" + list + ".iter().all(|" + var + "| { match " + scrutinee + " {" +
         std::string(arms) +
         "    _ => false, } })"
         "  }"
         "  _ => false,"
         "}";
}

TEST(ToSqlExpand, EveryShape) {
  struct Case {
    std::string source;
    std::string expected;
  };
  const std::vector<Case> cases = {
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
                               "let s = match *self { Mood::Happy => \"happy\", Mood::VerySad => \"very_sad\", };"
                               "buf.extend_from_slice(s.as_bytes());"
                               "std::result::Result::Ok(tarvel_types::IsNull::No)",
                               strict_accepts("Enum", "\"mood\"", "2usize",
                                              "\"happy\" => true, \"very_sad\" => true,"))},
      {.source = "#[tarvel(allow_mismatch)] enum E { #[tarvel(name = \"x\")] A = 1, r#type }",
       .expected = tosql_block("impl tarvel_types::ToSql for E",
                               "let s = match *self { E::A => \"x\", E::r#type => \"r#type\", };"
                               "buf.extend_from_slice(s.as_bytes());"
                               "std::result::Result::Ok(tarvel_types::IsNull::No)",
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
       .expected = tosql_block("impl tarvel_types::ToSql for Empty",
                               "let fields = match *_type.kind() {"
                               "  tarvel_types::Kind::Composite(ref fields) => fields,"
                               "  _ => unreachable!(),"
                               "};"
                               "buf.extend_from_slice(&(fields.len() as i32).to_be_bytes());"
                               "for _ in fields { unreachable!() }"
                               "std::result::Result::Ok(tarvel_types::IsNull::No)",
                               strict_accepts("Composite", "\"Empty\"", "0usize", ""))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    Lexed l = lex_ok(c.source);
    Expected<TokenStream> out = run(l);
    ASSERT_TRUE(out.ok()) << out.error().message;
    EXPECT_TRUE(same_tokens(*out, test::tpl(c.expected)));
  }
}

// The tokens in front of the implementation's brace group.
TokenStream header_of(const TokenStream& out) {
  TokenStream h;
  if (!out.empty()) h.append(out, Range{0, out[out.size() - 1].match});
  return h;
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
    Lexed l = lex_ok(c.source);
    Expected<TokenStream> out = run(l);
    ASSERT_TRUE(out.ok()) << out.error().message;
    EXPECT_TRUE(same_tokens(header_of(*out), c.header));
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

TEST(ToSqlExpand, Diagnostics) {
  const std::string named =
      "#[tarvel(transparent)] is not allowed with #[tarvel(name = \"...\")] or #[tarvel(rename_all = \"...\")]";
  const std::string transparent = "#[tarvel(transparent)] may only be applied to single field tuple structs";
  const std::string mismatch = "#[tarvel(allow_mismatch)] may only be applied to enums";
  const std::string shape = "#[derive(ToSql)] may only be applied to structs, single field tuple structs, and enums";
  struct Case {
    std::string source;
    std::string message;
    // The blamed source text; empty for the whole source.
    std::string blamed = "";
  };
  const std::vector<Case> cases = {
      {.source = "#[tarvel(nam = 5)] struct S { x: i32 }", .message = "unknown override", .blamed = "nam"},
      // Checked before the shape, so even an enum with a data variant reports it.
      {.source = "#[tarvel(transparent, name = \"x\")] enum E { A(i32) }", .message = named},
      {.source = "/// Doc.\n#[tarvel(rename_all = \"lowercase\")]\n#[tarvel(transparent)]\npub struct S(i32);",
       .message = named},
      {.source = "#[tarvel(transparent)] struct S(i32, i32);", .message = transparent},
      {.source = "#[tarvel(transparent)] struct S { x: i32 }", .message = transparent},
      {.source = "#[tarvel(transparent)] struct S;", .message = transparent},
      {.source = "#[tarvel(transparent)] struct S();", .message = transparent},
      {.source = "#[tarvel(transparent)] enum E { A }", .message = transparent},
      {.source = "#[tarvel(transparent)] union U { x: i32 }", .message = transparent},
      {.source = "#[tarvel(allow_mismatch)] struct S(i32);", .message = mismatch},
      {.source = "#[tarvel(allow_mismatch)] struct S { x: i32 }", .message = mismatch},
      {.source = "#[tarvel(allow_mismatch)] struct S;", .message = mismatch},
      {.source = "#[tarvel(allow_mismatch)] union U { x: i32 }", .message = mismatch},
      {.source = "struct S;", .message = shape},
      {.source = "pub(crate) struct S();", .message = shape},
      {.source = "struct S<T>(T, T) where T: Copy;", .message = shape},
      {.source = "union U { x: i32 }", .message = shape},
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    Lexed l = lex_ok(c.source);
    Expected<TokenStream> out = run(l);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message, c.message);
    EXPECT_EQ(blamed(l, c.source, out.error()), c.blamed.empty() ? c.source : c.blamed);
  }
}

}  // namespace
}  // namespace tarvel
