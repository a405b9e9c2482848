#include "fromsql.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.hpp"

namespace tarvel {
namespace {

using test::fields_in;
using test::header_of;
using test::lex_ok;
using test::same_tokens;
using test::strict_accepts;

std::string wrapper_from_sql(std::string_view ty, std::string_view ident) {
  return "<" + std::string(ty) + " as tarvel_types::FromSql>::from_sql(_type, buf).map(" + std::string(ident) + ")";
}

std::string enum_from_sql(std::string_view arms) {
  return "match std::str::from_utf8(buf)? {" + std::string(arms) +
         "  s => {"
         "    std::result::Result::Err(std::convert::Into::into(format!(\"invalid variant `{}`\", s)))"
         "  }"
         "}";
}

// The `accepts` body of a domain under FromSql: whatever the field type's FromSql accepts, else the
// domain as ToSql accepts it.
std::string domain_accepts(std::string_view name, std::string_view ty) {
  return "if <" + std::string(ty) + " as tarvel_types::FromSql>::accepts(type_) { return true; }" +
         test::domain_accepts(name, ty);
}

// The composite `from_sql` body with the given temporaries, name-match arms and struct entries.
std::string composite_from_sql(std::string_view temps, std::string_view arms, std::string_view ident,
                               std::string_view entries) {
  return "let fields = match *_type.kind() {"
         "  tarvel_types::Kind::Composite(ref fields) => fields,"
         "  _ => unreachable!(),"
         "};"
         "let mut buf = buf;"
         "let num_fields = tarvel_types::private::read_be_i32(&mut buf)?;"
         "if num_fields as usize != fields.len() {"
         "  return std::result::Result::Err("
         "    std::convert::Into::into(format!(\"invalid field count: {} vs {}\", num_fields, fields.len())));"
         "}" +
         std::string(temps) +
         "for field in fields {"
         "  let oid = tarvel_types::private::read_be_i32(&mut buf)? as u32;"
         "  if oid != field.type_().oid() {"
         "    return std::result::Result::Err(std::convert::Into::into(\"unexpected OID\"));"
         "  }"
         "  match field.name() {" +
         std::string(arms) +
         "    _ => unreachable!(),"
         "  }"
         "}"
         "std::result::Result::Ok(" +
         std::string(ident) + " {" + std::string(entries) + "})";
}

TEST(FromSqlBodies, TransparentAndDomainReadThroughTheFieldType) {
  Lexed l = lex_ok("Bytes Vec<u8>");
  Range ty{1, l.tokens.size()};
  TokenStream transparent = test::built(fromsql::transparent_body, l.tokens, 0, ty);
  EXPECT_TRUE(same_tokens(transparent, wrapper_from_sql("Vec<u8>", "Bytes")));
  // A domain's value is read exactly as a transparent wrapper's.
  EXPECT_TRUE(same_tokens(test::built(fromsql::domain_body, l.tokens, 0, ty), transparent));
  EXPECT_EQ(transparent[1].span, l.tokens[1].span);
  ASSERT_TRUE(transparent.is_ident(transparent.size() - 2, "Bytes"));
  EXPECT_EQ(transparent[transparent.size() - 2].span, l.tokens[0].span);
  EXPECT_EQ(transparent[0].span, kCallSite);
}

TEST(FromSqlBodies, EnumMatchesLabelsAndRefusesOthers) {
  Lexed l = lex_ok("Mood Happy r#type");
  std::vector<Variant> variants = {{.ident = 1, .name = "happy"}, {.ident = 2, .name = "r#type"}};
  TokenStream out = test::built(fromsql::enum_body, l.tokens, 0, variants);
  EXPECT_TRUE(same_tokens(out, test::tpl(enum_from_sql("\"happy\" => std::result::Result::Ok(Mood::Happy),"
                                                    "\"r#type\" => std::result::Result::Ok(Mood::r#type),"))));
  uint32_t format_string = 0;
  for (uint32_t i = 0; i < out.size(); ++i) {
    if (out.is_ident(i, "Mood")) {
      EXPECT_EQ(out[i].span, l.tokens[0].span);
    }
    if (out.is_ident(i, "r#type")) {
      EXPECT_EQ(out[i].span, l.tokens[2].span);
    }
    if (out.is_literal(i) && out.text_of(i).find("invalid") != std::string_view::npos) format_string = i;
  }
  ASSERT_NE(format_string, 0u);
  EXPECT_EQ(out.text_of(format_string), "\"invalid variant `{}`\"");
  EXPECT_EQ(out.text_of(format_string).size(), 22u);
  EXPECT_EQ(out[format_string].span, kCallSite);

  EXPECT_TRUE(same_tokens(test::built(fromsql::enum_body, l.tokens, 0u, std::vector<Variant>{}), enum_from_sql("")));
}

TEST(FromSqlBodies, DomainAcceptsTriesFromSqlFirst) {
  Lexed l = lex_ok("Option<i32>");
  TokenStream out = test::built(fromsql::domain_accepts_body, "posint", l.tokens, Range{0, l.tokens.size()});
  EXPECT_TRUE(same_tokens(out, domain_accepts("\"posint\"", "Option<i32>")));
  EXPECT_EQ(out[2].span, l.tokens[0].span);
}

TEST(FromSqlBodies, CompositeReadsIntoTemporariesNamedAfterTheFields) {
  Lexed l = lex_ok("Row a: i32; r#type: String; user_id: Option<T>");
  std::vector<Field> fields = fields_in(l.tokens, {"a", "type", "userId"}, 1);
  TokenStream out = test::built(fromsql::composite_body, l.tokens, 0, fields);
  EXPECT_TRUE(same_tokens(
      out, test::tpl(composite_from_sql(
               "let mut __a = std::option::Option::None;"
               "let mut __type = std::option::Option::None;"
               "let mut __user_id = std::option::Option::None;",
               "\"a\" => { __a = std::option::Option::Some("
               "  tarvel_types::private::read_value(field.type_(), &mut buf)?); }"
               "\"type\" => { __type = std::option::Option::Some("
               "  tarvel_types::private::read_value(field.type_(), &mut buf)?); }"
               "\"userId\" => { __user_id = std::option::Option::Some("
               "  tarvel_types::private::read_value(field.type_(), &mut buf)?); }",
               "Row", "a: __a.unwrap(), r#type: __type.unwrap(), user_id: __user_id.unwrap(),"))));
  // Each temporary carries its field identifier's span; the body's own locals the call site.
  for (uint32_t i = 0; i < out.size(); ++i) {
    if (out.is_ident(i, "__a")) {
      EXPECT_EQ(out[i].span, l.tokens[fields[0].ident].span);
    }
    if (out.is_ident(i, "__type")) {
      EXPECT_EQ(out[i].span, l.tokens[fields[1].ident].span);
    }
    if (out.is_ident(i, "__user_id")) {
      EXPECT_EQ(out[i].span, l.tokens[fields[2].ident].span);
    }
    if (out.is_ident(i, "r#type")) {
      EXPECT_EQ(out[i].span, l.tokens[fields[1].ident].span);
    }
    if (out.is_ident(i, "num_fields") || out.is_ident(i, "oid")) {
      EXPECT_EQ(out[i].span, kCallSite);
    }
  }
}

// A temporary named after a field that the naming lint would flag (`__userID`) is declared under
// an allow, since the lint would blame the user's field through the temporary's span.
TEST(FromSqlBodies, TemporariesOfNonSnakeCaseFieldsAreAllowed) {
  Lexed l = lex_ok("Row userID: i32; ok_1: i32; a__b: i32; _x_: i32");
  std::vector<Field> fields = fields_in(l.tokens, {"userID", "ok_1", "a__b", "_x_"}, 1);
  TokenStream out = test::built(fromsql::composite_body, l.tokens, 0, fields);
  std::string text = to_string(out);
  EXPECT_NE(text.find("# [allow (non_snake_case)] let mut __userID ="), std::string::npos) << text;
  EXPECT_NE(text.find("; let mut __ok_1 ="), std::string::npos) << text;
  EXPECT_NE(text.find("# [allow (non_snake_case)] let mut __a__b ="), std::string::npos) << text;
  EXPECT_NE(text.find("; let mut ___x_ ="), std::string::npos) << text;
}

TEST(FromSqlBodies, CompositeWithoutFields) {
  Lexed l = lex_ok("Empty");
  EXPECT_TRUE(same_tokens(test::built(fromsql::composite_body, l.tokens, 0u, std::vector<Field>{}), composite_from_sql("", "", "Empty", "")));
}

TEST(FromSqlGenerics, BoundWrapsACopyOfTheGivenLifetime) {
  Lexed l = lex_ok("'x");
  TokenStream bound = fromsql::new_fromsql_bound(l.tokens);
  EXPECT_TRUE(same_tokens(bound, "tarvel_types::FromSql<'x>"));
  ASSERT_EQ(bound.size(), 8u);
  EXPECT_EQ(bound[0].span, kCallSite);
  EXPECT_EQ(bound[6].span, l.tokens[1].span);
}

// Parses the lexed item and runs the FromSql driver on it.
Expected<TokenStream> run(const Lexed& l) { return test::parse_and_expand(l, expand_derive_fromsql); }

std::string signature(std::string_view success) {
  return "fn from_sql(_type: &tarvel_types::Type,"
         "            buf: &'a [u8])"
         "            -> std::result::Result<" +
         std::string(success) +
         ","
         "                                   std::boxed::Box<dyn std::error::Error +"
         "                                                       std::marker::Sync +"
         "                                                       std::marker::Send>>";
}

std::string fromsql_block(std::string_view header, std::string_view success, std::string_view from_sql,
                          std::string_view accepts) {
  return std::string(header) + " {" + signature(success) + " {" + std::string(from_sql) +
         "  }"
         "  fn accepts(type_: &tarvel_types::Type) -> bool {" +
         std::string(accepts) +
         "  }"
         "}";
}

const char kReadValue[] = "std::option::Option::Some(tarvel_types::private::read_value(field.type_(), &mut buf)?);";

TEST(FromSqlExpand, EveryShape) {
  const std::vector<test::Expansion> cases = {
      {.source = "#[tarvel(transparent)] struct Meters(f64);",
       .expected = fromsql_block("impl<'a> tarvel_types::FromSql<'a> for Meters", "Meters",
                                 wrapper_from_sql("f64", "Meters"),
                                 "<f64 as ::tarvel_types::ToSql>::accepts(type_)")},
      // The name override names the domain; rename_all has nothing to rename.
      {.source = "#[tarvel(name = \"temp\", rename_all = \"UPPERCASE\")] pub struct Celsius(pub f64);",
       .expected = fromsql_block("impl<'a> tarvel_types::FromSql<'a> for Celsius", "Celsius",
                                 wrapper_from_sql("f64", "Celsius"), domain_accepts("\"temp\"", "f64"))},
      {.source = "struct r#Type(Option<i64>);",
       .expected = fromsql_block("impl<'a> tarvel_types::FromSql<'a> for r#Type", "r#Type",
                                 wrapper_from_sql("Option<i64>", "r#Type"),
                                 domain_accepts("\"r#Type\"", "Option<i64>"))},
      {.source = "#[tarvel(name = \"mood\", rename_all = \"snake_case\")] enum Mood { Happy, VerySad }",
       .expected = fromsql_block("impl<'a> tarvel_types::FromSql<'a> for Mood", "Mood",
                                 enum_from_sql("\"happy\" => std::result::Result::Ok(Mood::Happy),"
                                               "\"very_sad\" => std::result::Result::Ok(Mood::VerySad),"),
                                 strict_accepts("Enum", "\"mood\"", "2usize",
                                                "\"happy\" => true, \"very_sad\" => true,"))},
      {.source = "#[tarvel(allow_mismatch)] enum E { #[tarvel(name = \"x\")] A = 1, r#type }",
       .expected = fromsql_block("impl<'a> tarvel_types::FromSql<'a> for E", "E",
                                 enum_from_sql("\"x\" => std::result::Result::Ok(E::A),"
                                               "\"r#type\" => std::result::Result::Ok(E::r#type),"),
                                 "type_.name() == \"E\"")},
      {.source = "enum Never {}",
       .expected = fromsql_block("impl<'a> tarvel_types::FromSql<'a> for Never", "Never", enum_from_sql(""),
                                 strict_accepts("Enum", "\"Never\"", "0usize", ""))},
      {.source = "#[tarvel(rename_all = \"camelCase\")]\n"
                 "struct r#Row { user_id: i32, #[tarvel(name = \"Z\")] pub z: Vec<u8>, r#type: Option<String> }",
       .expected = fromsql_block(
           "impl<'a> tarvel_types::FromSql<'a> for r#Row", "r#Row",
           composite_from_sql("let mut __user_id = std::option::Option::None;"
                              "let mut __z = std::option::Option::None;"
                              "let mut __type = std::option::Option::None;",
                              "\"userId\" => { __user_id = " + std::string(kReadValue) +
                                  " }"
                                  "\"Z\" => { __z = " +
                                  kReadValue +
                                  " }"
                                  "\"type\" => { __type = " +
                                  kReadValue + " }",
                              "r#Row", "user_id: __user_id.unwrap(), z: __z.unwrap(), r#type: __type.unwrap(),"),
           strict_accepts("Composite", "\"r#Row\"", "3usize",
                          "\"userId\" => { <i32 as ::tarvel_types::FromSql>::accepts(f.type_()) }"
                          "\"Z\" => { <Vec<u8> as ::tarvel_types::FromSql>::accepts(f.type_()) }"
                          "\"type\" => { <Option<String> as ::tarvel_types::FromSql>::accepts(f.type_()) }"))},
      {.source = "struct Empty {}",
       .expected = fromsql_block("impl<'a> tarvel_types::FromSql<'a> for Empty", "Empty",
                                 composite_from_sql("", "", "Empty", ""),
                                 strict_accepts("Composite", "\"Empty\"", "0usize", ""))},
  };
  test::expect_expansions(cases, expand_derive_fromsql);
}

// The `from_sql` signature: the block's first tokens up to the function's body.
TokenStream signature_of(const TokenStream& out) {
  TokenStream s;
  if (out.empty()) return s;
  uint32_t open = out[out.size() - 1].match;
  uint32_t body = open + 1;
  while (body < out.size() && !out.is_open(body, Delim::Brace)) body = out.next(body);
  s.append(out, Range{open + 1, body});
  return s;
}

TEST(FromSqlExpand, HeaderDeclaresTheLifetimeAndBoundsEveryTypeParameter) {
  struct Case {
    std::string source;
    std::string header;
    std::string success;
  };
  // A bound's closing `>` followed by the list's is written `> >`: two tokens made apart.
  const std::vector<Case> cases = {
      {.source = "struct Pair<T: Clone, U = i32> where U: Copy { left: T, right: U }",
       .header = "impl<'a, T: Clone + tarvel_types::FromSql<'a>, U: tarvel_types::FromSql<'a> > "
                 "tarvel_types::FromSql<'a> for Pair<T, U> where U: Copy",
       .success = "Pair<T, U>"},
      {.source = "struct Point { x: i32 }",
       .header = "impl<'a> tarvel_types::FromSql<'a> for Point",
       .success = "Point"},
      {.source = "struct G<'b, T: Clone = i32, U, const N: usize = 3> where T: Copy { x: &'b [T; N], u: U }",
       .header = "impl<'a, 'b, T: Clone + tarvel_types::FromSql<'a>, U: tarvel_types::FromSql<'a>, const N: usize> "
                 "tarvel_types::FromSql<'a> for G<'b, T, U, N> where T: Copy",
       .success = "G<'b, T, U, N>"},
      {.source = "struct L<'b: 'c, 'c, T>(&'b &'c T);",
       .header = "impl<'a, 'b: 'c, 'c, T: tarvel_types::FromSql<'a> > tarvel_types::FromSql<'a> for L<'b, 'c, T>",
       .success = "L<'b, 'c, T>"},
      // The item's own 'a is declared a second time; the compiler, not the derive, refuses it.
      {.source = "struct B<'a> { x: &'a str }",
       .header = "impl<'a, 'a> tarvel_types::FromSql<'a> for B<'a>",
       .success = "B<'a>"},
      {.source = "struct K<const N: usize>([u8; N]);",
       .header = "impl<'a, const N: usize> tarvel_types::FromSql<'a> for K<N>",
       .success = "K<N>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    TokenStream out = test::expand_ok(c.source, expand_derive_fromsql);
    EXPECT_TRUE(same_tokens(header_of(out), c.header));
    EXPECT_TRUE(same_tokens(signature_of(out), test::tpl(signature(c.success))));
  }
}

TEST(FromSqlExpand, EveryGeneratedLifetimeIsAtTheCallSite) {
  Lexed l = lex_ok("struct B<'a, T> { x: &'a T }");
  Expected<TokenStream> out = run(l);
  ASSERT_TRUE(out.ok()) << out.error().message;
  const TokenStream& o = *out;
  // The impl's 'a is made once and copied: impl<'a, ...>, the bound on T, FromSql<'a> and the type
  // of `buf`. The item's own 'a keeps its spans: in the impl generics, the self type, the success
  // type and the field type of the acceptance body.
  int own = 0;
  int made = 0;
  for (uint32_t i = 0; i + 1 < o.size(); ++i) {
    if (!o.is_lifetime(i)) continue;
    if (o[i].span == kCallSite) {
      EXPECT_EQ(o[i + 1].span, kCallSite);
      ++made;
    } else {
      EXPECT_NE(o[i + 1].span, kCallSite);
      ++own;
    }
  }
  EXPECT_EQ(made, 4);
  EXPECT_EQ(own, 4);
  uint32_t for_kw = 0;
  while (for_kw < o.size() && !o.is_ident(for_kw, "for")) ++for_kw;
  ASSERT_TRUE(o.is_ident(for_kw + 1, "B"));
  EXPECT_EQ(o[for_kw + 1].span, l.tokens[1].span);
}

// The refusals that only this driver's inputs show; shared_refusals holds the ones both give alike.
TEST(FromSqlExpand, Diagnostics) {
  const std::string named =
      "#[tarvel(transparent)] is not allowed with #[tarvel(name = \"...\")] or #[tarvel(rename_all = \"...\")]";
  const std::vector<test::Refusal> cases = {
      {.source = "#[tarvel(transparent)] #[tarvel(allow_mismatch)] struct S(i32);",
       .message = "#[tarvel(transparent)] is not allowed with #[tarvel(allow_mismatch)]",
       .blamed = "allow_mismatch"},
      {.source = "#[tarvel(transparent, rename_all = \"lowercase\")] enum E { A(i32) }", .message = named},
      {.source = "/// Doc.\n#[tarvel(name = \"n\")]\n#[tarvel(transparent)]\npub struct S(i32);", .message = named},
      // The first variant or field that fails, with its own message and span.
      {.source = "enum E { A, /// Doc\n B { x: i32 }, C(u8) }",
       .message = "non-C-like enums are not supported",
       .blamed = "/// Doc\n B { x: i32 }"},
      {.source = "enum E { #[tarvel(rename_all = \"kebab-case\")] A }",
       .message = "rename_all is a container attribute",
       .blamed = "rename_all"},
      {.source = "struct S { a: i32, #[tarvel(nam = \"x\")] b: i32, #[tarvel(name = 5)] c: i32 }",
       .message = "unknown override",
       .blamed = "nam"},
  };
  test::expect_refusals(cases, expand_derive_fromsql);
  test::expect_refusals(test::shared_refusals("FromSql"), expand_derive_fromsql);
}

}  // namespace
}  // namespace tarvel
