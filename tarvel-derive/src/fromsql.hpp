// The FromSql expansion: the implementation block with the lifetime 'a, and the bodies.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "composites.hpp"
#include "diagnostic.hpp"
#include "enums.hpp"
#include "syntax.hpp"

namespace tarvel {

// The complete `impl<'a, ...> tarvel_types::FromSql<'a> for ...` block for `item`, or the first
// Diagnostic of the check step.
Expected<TokenStream> expand_derive_fromsql(DeriveItem item);

namespace fromsql {

// The check step with the FromSql derive's shape message.
Expected<CheckedItem> check(DeriveItem item);

// Appends the implementation block for a checked item to `out`.
void generate(TokenStream& out, const CheckedItem& c);

// The bound `tarvel_types::FromSql<'lifetime>`.
TokenStream new_fromsql_bound(const TokenStream& lifetime);

// `from_sql` bodies (they use `_type` and `buf`), and the domain's `accepts` body (`type_`),
// appended to `out`.
void transparent_body(TokenStream& out, const TokenStream& src, uint32_t ident, Range field_ty);
void domain_body(TokenStream& out, const TokenStream& src, uint32_t ident, Range field_ty);
void enum_body(TokenStream& out, const TokenStream& src, uint32_t ident, const std::vector<Variant>& variants);
void domain_accepts_body(TokenStream& out, std::string_view name, const TokenStream& src, Range field_ty);
void composite_body(TokenStream& out, const TokenStream& src, uint32_t ident, const std::vector<Field>& fields);

}  // namespace fromsql
}  // namespace tarvel
