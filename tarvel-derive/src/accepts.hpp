// Bodies of the emitted `accepts` functions (parameter `type_`), for both traits. Each generator
// appends its body to `out` and cannot fail.
#pragma once

#include <string_view>
#include <vector>

#include "composites.hpp"
#include "enums.hpp"
#include "token.hpp"

namespace tarvel::accepts {

// `<ty as ::tarvel_types::ToSql>::accepts(type_)` for the wrapped field type `field_ty` of `src`.
void transparent_body(TokenStream& out, const TokenStream& src, Range field_ty);

// Accepts a domain named `name` whose underlying type the field type accepts under ToSql.
void domain_body(TokenStream& out, std::string_view name, const TokenStream& src, Range field_ty);

// Accepts the database enum `name`: only by name when `allow_mismatch`, else with exactly the
// variants' labels in any order.
void enum_body(TokenStream& out, std::string_view name, const std::vector<Variant>& variants, bool allow_mismatch);

// Accepts the composite `name` whose attributes match the fields by name, each attribute's type
// accepted by the field's type through `trait_name` ("ToSql" or "FromSql").
void composite_body(TokenStream& out, std::string_view name, std::string_view trait_name, const TokenStream& src,
                    const std::vector<Field>& fields);

}  // namespace tarvel::accepts
