/*
 * Turns a parsed item into a plan, and its variants or fields into checked lists, handing back the
 * first Diagnostic met instead of a partial result. plan_item reads the item's own attributes; the
 * two list builders do not, so the rename_all rule has to reach them as an argument. The item is
 * only read, and no state is kept between calls.
 */
#include "shape.hpp"

#include <utility>

namespace tarvel {
namespace {

constexpr std::string_view kTransparentNamed =
    "#[tarvel(transparent)] is not allowed with #[tarvel(name = \"...\")] or "
    "#[tarvel(rename_all = \"...\")]";
constexpr std::string_view kTransparentShape =
    "#[tarvel(transparent)] may only be applied to single field tuple structs";
constexpr std::string_view kAllowMismatchShape = "#[tarvel(allow_mismatch)] may only be applied to enums";

}  // namespace

Expected<ItemPlan> plan_item(const DeriveItem& item, std::string_view shape_message) {
  const TokenStream& src = item.tokens;
  auto fail = [&](std::string_view message) { return Diagnostic::spanning(src, item.whole, std::string(message)); };

  Expected<Overrides> ov = Overrides::extract(src, item.attrs, true);
  if (!ov) return std::move(ov.error());

  ItemPlan plan;
  plan.overrides = std::move(*ov);
  // Refers into plan, so the name below is copied and the override stays set for the caller.
  const Overrides& o = plan.overrides;
  // A transparent wrapper converts exactly as its field; a database name would mean nothing.
  if (o.transparent && (o.name || o.rename_all)) return fail(kTransparentNamed);

  // `rename_all` never renames the type itself.
  plan.name = o.name ? *o.name : std::string(src.text_of(item.ident));

  // The flags are looked at in the order transparent, allow_mismatch.
  bool single_tuple = item.kind == ItemKind::Struct && item.shape == FieldsShape::Unnamed && item.fields.size() == 1;
  // Overrides::extract already refused both flags together, so this chain cannot hide a conflict.
  if (o.transparent) {
    if (!single_tuple) return fail(kTransparentShape);
    plan.shape = Shape::Transparent;
  } else if (o.allow_mismatch) {
    if (item.kind != ItemKind::Enum) return fail(kAllowMismatchShape);
    // Same shape as a plain enum; only the flag left in plan.overrides tells them apart.
    plan.shape = Shape::Enum;
  } else if (item.kind == ItemKind::Enum) {
    plan.shape = Shape::Enum;
  } else if (single_tuple) {
    // `struct P(i32)` lands here, or on Transparent when flagged; `struct P(i32, i32)` falls
    // through to shape_message, as do unit structs and unions.
    plan.shape = Shape::Domain;
  } else if (item.kind == ItemKind::Struct && item.shape == FieldsShape::Named) {
    plan.shape = Shape::Composite;
  } else {
    return fail(shape_message);
  }
  return plan;
}

Expected<std::vector<Variant>> parse_variants(const DeriveItem& item, std::optional<RenameRule> rename_all) {
  std::vector<Variant> out;
  out.reserve(item.variants.size());
  for (const VariantDef& def : item.variants) {
    Expected<Variant> v = Variant::parse(item.tokens, def, rename_all);
    if (!v) return std::move(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

// Tuple fields sit in item.fields too and are not filtered out, so the shape must be settled
// beforehand.
Expected<std::vector<Field>> parse_fields(const DeriveItem& item, std::optional<RenameRule> rename_all) {
  std::vector<Field> out;
  out.reserve(item.fields.size());
  for (const FieldDef& def : item.fields) {
    Expected<Field> f = Field::parse(item.tokens, def, rename_all);
    if (!f) return std::move(f.error());
    out.push_back(std::move(*f));
  }
  return out;
}

}  // namespace tarvel
