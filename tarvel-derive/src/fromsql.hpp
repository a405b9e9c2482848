// The FromSql expansion: shape choice, checks, generics with the lifetime 'a, and the bodies.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "composites.hpp"
#include "diagnostic.hpp"
#include "enums.hpp"
#include "syntax.hpp"

namespace tarvel {

// The complete `impl<'a, ...> tarvel_types::FromSql<'a> for ...` block for `item`, or the first
// Diagnostic.
Expected<TokenStream> expand_derive_fromsql(DeriveItem item);

namespace fromsql {

// A copy of `source` with the lifetime 'a (call-site span) in front of every parameter and the bound
// `tarvel_types::FromSql<'a>` appended to every type parameter; also returns that lifetime's tokens.
std::pair<Generics, TokenStream> build_generics(const Generics& source);

// The bound `tarvel_types::FromSql<'lifetime>`.
TokenStream new_fromsql_bound(const TokenStream& lifetime);

// `from_sql` bodies (they use `_type` and `buf`), and the domain's `accepts` body (`type_`).
TokenStream transparent_body(const TokenStream& src, uint32_t ident, Range field_ty);
TokenStream domain_body(const TokenStream& src, uint32_t ident, Range field_ty);
TokenStream enum_body(const TokenStream& src, uint32_t ident, const std::vector<Variant>& variants);
TokenStream domain_accepts_body(std::string_view name, const TokenStream& src, Range field_ty);
TokenStream composite_body(const TokenStream& src, uint32_t ident, const std::vector<Field>& fields);

}  // namespace fromsql
}  // namespace tarvel
