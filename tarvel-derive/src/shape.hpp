// The checks and choices that both expansion drivers make in the same order: the item's own helper
// attributes, the transparent-with-a-name check, the database type name and the shape.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "composites.hpp"
#include "diagnostic.hpp"
#include "enums.hpp"
#include "overrides.hpp"
#include "syntax.hpp"

namespace tarvel {

enum class Shape : uint8_t { Transparent, Enum, Domain, Composite };

// What a driver knows about an item once its checks have passed.
struct ItemPlan {
  Overrides overrides;
  // The database type name: the `name` override, else the identifier's text (a raw one keeps `r#`).
  std::string name;
  Shape shape = Shape::Composite;
};

// Reads the item's helper attributes (container flag set), refuses `transparent` together with
// `name` or `rename_all`, picks the name and the shape. `shape_message` is the derive's own message
// for an item of no supported shape. Every failure of these steps blames the whole item, except the
// attribute reader's own.
Expected<ItemPlan> plan_item(const DeriveItem& item, std::string_view shape_message);

// Variant::parse on each variant in declaration order, stopping at the first Diagnostic.
Expected<std::vector<Variant>> parse_variants(const DeriveItem& item, std::optional<RenameRule> rename_all);

// Field::parse on each named field in declaration order, stopping at the first Diagnostic.
Expected<std::vector<Field>> parse_fields(const DeriveItem& item, std::optional<RenameRule> rename_all);

}  // namespace tarvel
