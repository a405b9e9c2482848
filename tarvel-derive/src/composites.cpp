#include "composites.hpp"

#include <string_view>
#include <utility>

#include "overrides.hpp"

namespace tarvel {

Expected<Field> Field::parse(const TokenStream& src, const FieldDef& field,
                             std::optional<RenameRule> rename_all) {
  // Only the item itself may carry `rename_all`.
  Expected<Overrides> overrides = Overrides::extract(src, field.attrs, false);
  if (!overrides) return std::move(overrides.error());

  if (!src.is_ident(field.ident)) return internal_error("a composite field without an identifier");
  Field f;
  f.ident = field.ident;
  f.ty = field.ty;
  if (overrides->name) {
    f.name = std::move(*overrides->name);
  } else {
    // The database knows no raw identifiers: `r#type` names the attribute `type`.
    std::string_view text = unraw(src.text_of(field.ident));
    f.name = rename_all ? RenameRule::apply_to_field(*rename_all, text) : std::string(text);
  }
  return f;
}

TokenStream new_derive_path(TokenStream segment) {
  TokenStream path;
  emit(path, "tarvel_types::");
  path.append(segment);
  return path;
}

}  // namespace tarvel
