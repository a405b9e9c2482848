#include "fromsql.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.hpp"

namespace tarvel {
namespace {

// What FromSql emits for each shape is in the golden files (tests/golden). Here: the refusals that only
// this driver's inputs show; shared_refusals holds the ones both give alike.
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
