#include "enums.hpp"

#include <string_view>
#include <utility>

#include "overrides.hpp"

namespace tarvel {

Expected<Variant> Variant::parse(const TokenStream& src, const VariantDef& variant,
                                 std::optional<RenameRule> rename_all) {
  // A field list of any kind, even an empty `()` or `{}`, has no database enum counterpart. This
  // is checked before the attributes, so such a variant reports only this.
  if (variant.shape != FieldsShape::Unit) {
    return Diagnostic::spanning(src, variant.whole, "non-C-like enums are not supported");
  }
  // Only the item itself may carry `rename_all`.
  Expected<Overrides> overrides = Overrides::extract(src, variant.attrs, false);
  if (!overrides) return std::move(overrides.error());

  if (!src.is_ident(variant.ident)) return internal_error("an enum variant without an identifier");
  Variant v;
  v.ident = variant.ident;
  if (overrides->name) {
    v.name = std::move(*overrides->name);
  } else {
    // The label keeps a raw identifier's `r#`; under a word rule the `#` is a separator.
    std::string_view text = src.text_of(variant.ident);
    v.name = rename_all ? RenameRule::apply_to_field(*rename_all, text) : std::string(text);
  }
  return v;
}

}  // namespace tarvel
