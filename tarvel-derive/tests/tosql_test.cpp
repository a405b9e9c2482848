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

// What ToSql emits for each shape is in the golden files (tests/golden). Here: the refusals that only
// this driver's inputs show; shared_refusals holds the ones both give alike.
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
  auto expanded = [](std::string_view source, test::Driver expand) {
    Lexed l = test::lex_ok(source);
    Expected<TokenStream> out = test::parse_and_expand(l, expand);
    return out ? to_string(*out) : "refused: " + out.error().message;
  };
  for (test::Driver expand : {expand_derive_tosql, expand_derive_fromsql}) {
    for (const auto& [with, without] : cases) {
      SCOPED_TRACE(with);
      EXPECT_EQ(expanded(with, expand), expanded(without, expand));
    }
  }
}

}  // namespace
}  // namespace tarvel
