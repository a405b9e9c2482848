#include "composites.hpp"

#include <cassert>
#include <string_view>
#include <utility>

#include "overrides.hpp"

namespace tarvel {

Expected<Field> Field::parse(const TokenStream& src, const FieldDef& field,
                             std::optional<RenameRule> rename_all) {
  // Only the item itself may carry `rename_all`.
  Expected<Overrides> overrides = Overrides::extract(src, field.attrs, false);
  if (!overrides) return std::move(overrides.error());

  assert(src.is_ident(field.ident));
  Field f;
  f.ident = field.ident;
  f.ty = field.ty;
  if (overrides->name) {
    f.name = std::move(*overrides->name);
  } else {
    // The database knows no raw identifiers: `r#type` names the attribute `type`.
    std::string_view text = src.is_ident(field.ident) ? unraw(src.text_of(field.ident)) : std::string_view();
    f.name = rename_all ? RenameRule::apply_to_field(*rename_all, text) : std::string(text);
  }
  return f;
}

Generics append_generic_bound(Generics generics, const TokenStream& bound) {
  // The printer puts each added bound after the parameter's own bounds, with the `+` or `:` it needs.
  for (GenericParam& param : generics.params) {
    if (param.kind == GenericParam::Kind::Type) param.added_bounds.push_back(bound);
  }
  return generics;
}

TokenStream new_derive_path(TokenStream segment) {
  TokenStream path;
  emit(path, "tarvel_types::");
  path.append(segment);
  return path;
}

}  // namespace tarvel
