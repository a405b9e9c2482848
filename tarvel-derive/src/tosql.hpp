// The ToSql expansion: shape choice, checks, and the `to_sql` bodies.
#pragma once

#include <vector>

#include "composites.hpp"
#include "diagnostic.hpp"
#include "enums.hpp"
#include "syntax.hpp"

namespace tarvel {

// The complete `impl ... tarvel_types::ToSql for ...` block for `item`, or the first Diagnostic.
Expected<TokenStream> expand_derive_tosql(DeriveItem item);

namespace tosql {

// The bound `tarvel_types::ToSql`, with the call-site span.
TokenStream new_tosql_bound();

// `to_sql` bodies (they use `self`, `_type` and `buf`).
TokenStream transparent_body();
TokenStream enum_body(const TokenStream& src, uint32_t ident, const std::vector<Variant>& variants);
TokenStream domain_body();
TokenStream composite_body(const TokenStream& src, const std::vector<Field>& fields);

}  // namespace tosql
}  // namespace tarvel
