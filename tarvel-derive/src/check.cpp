#include "check.hpp"

#include <utility>

namespace tarvel {
namespace {

constexpr std::string_view kTransparentNamed =
    "#[tarvel(transparent)] is not allowed with #[tarvel(name = \"...\")] or "
    "#[tarvel(rename_all = \"...\")]";
constexpr std::string_view kTransparentShape =
    "#[tarvel(transparent)] may only be applied to single field tuple structs";
constexpr std::string_view kAllowMismatchShape = "#[tarvel(allow_mismatch)] may only be applied to enums";

// Step 3: the shape, or the message of the shape failure.
Expected<Shape> choose_shape(const DeriveItem& item, const Overrides& o, std::string_view shape_message) {
  auto fail = [&](std::string_view message) {
    return Diagnostic::spanning(item.tokens, item.whole, std::string(message));
  };
  const bool single_tuple =
      item.kind == ItemKind::Struct && item.shape == FieldsShape::Unnamed && item.fields.size() == 1;
  if (o.transparent) {
    if (!single_tuple) return fail(kTransparentShape);
    return Shape::Transparent;
  }
  if (o.allow_mismatch) {
    if (item.kind != ItemKind::Enum) return fail(kAllowMismatchShape);
    return Shape::Enum;
  }
  if (item.kind == ItemKind::Enum) return Shape::Enum;
  if (single_tuple) return Shape::Domain;
  if (item.kind == ItemKind::Struct && item.shape == FieldsShape::Named) return Shape::Composite;
  return fail(shape_message);
}

// Step 4 for an enum: Variant::parse on each variant in declaration order.
Status check_variants(CheckedItem& c) {
  c.variants.reserve(c.item.variants.size());
  for (const VariantDef& def : c.item.variants) {
    Expected<Variant> v = Variant::parse(c.item.tokens, def, c.overrides.rename_all);
    if (!v) return std::move(v.error());
    c.variants.push_back(std::move(*v));
  }
  return success();
}

// Step 4 for a composite: Field::parse on each named field in declaration order.
Status check_fields(CheckedItem& c) {
  c.fields.reserve(c.item.fields.size());
  for (const FieldDef& def : c.item.fields) {
    Expected<Field> f = Field::parse(c.item.tokens, def, c.overrides.rename_all);
    if (!f) return std::move(f.error());
    c.fields.push_back(std::move(*f));
  }
  return success();
}

// Step 4 for a transparent wrapper or a domain: the only field's helper attributes are read like
// any field's (so a malformed, unknown or conflicting setting is refused), and then play no part.
Status check_only_field(CheckedItem& c) {
  if (c.item.fields.size() != 1) return internal_error("a single field tuple struct without exactly one field");
  const FieldDef& field = c.item.fields[0];
  Expected<Overrides> settings = Overrides::extract(c.item.tokens, field.attrs, false);
  if (!settings) return std::move(settings.error());
  c.field_ty = field.ty;
  return success();
}

}  // namespace

Expected<CheckedItem> check_item(DeriveItem item, std::string_view shape_message) {
  CheckedItem c;
  c.item = std::move(item);
  const TokenStream& src = c.item.tokens;

  Expected<Overrides> ov = Overrides::extract(src, c.item.attrs, true);
  if (!ov) return std::move(ov.error());
  c.overrides = std::move(*ov);
  const Overrides& o = c.overrides;
  // A transparent wrapper converts exactly as its field; a database name would mean nothing.
  if (o.transparent && (o.name || o.rename_all)) {
    return Diagnostic::spanning(src, c.item.whole, std::string(kTransparentNamed));
  }
  // `rename_all` never renames the type itself.
  c.name = o.name ? *o.name : std::string(src.text_of(c.item.ident));

  Expected<Shape> shape = choose_shape(c.item, o, shape_message);
  if (!shape) return std::move(shape.error());
  c.shape = *shape;

  Status fields = success();
  switch (c.shape) {
    case Shape::Enum:
      fields = check_variants(c);
      break;
    case Shape::Composite:
      fields = check_fields(c);
      break;
    case Shape::Transparent:
    case Shape::Domain:
      fields = check_only_field(c);
      break;
  }
  if (!fields) return std::move(fields.error());
  return c;
}

}  // namespace tarvel
