// The ToSql expansion: the implementation block and the `to_sql` bodies.
#pragma once

#include <cstdint>
#include <vector>

#include "check.hpp"
#include "composites.hpp"
#include "diagnostic.hpp"
#include "enums.hpp"
#include "syntax.hpp"

namespace tarvel {

// The complete `impl ... tarvel_types::ToSql for ...` block for `item`, or the first Diagnostic of
// the check step.
Expected<TokenStream> expand_derive_tosql(DeriveItem item);

namespace tosql {

// The check step with the ToSql derive's shape message.
Expected<CheckedItem> check(DeriveItem item);

// Appends the implementation block for a checked item to `out`.
void generate(TokenStream& out, const CheckedItem& c);

// The bound `tarvel_types::ToSql`, with the call-site span.
TokenStream new_tosql_bound();

// `to_sql` bodies (they use `self`, `_type` and `buf`), appended to `out`.
void transparent_body(TokenStream& out);
void enum_body(TokenStream& out, const TokenStream& src, uint32_t ident, const std::vector<Variant>& variants);
void domain_body(TokenStream& out);
void composite_body(TokenStream& out, const TokenStream& src, const std::vector<Field>& fields);

}  // namespace tosql
}  // namespace tarvel
