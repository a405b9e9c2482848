// The one check step of both derives: everything a derive refuses is found here, in a fixed order,
// before any code is generated. Its product, the CheckedItem, is all a generator reads.
#pragma once

#include <cstdint>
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

// An item that passed every check, with what the generators need from it.
struct CheckedItem {
  // The parsed item; every token index below refers to its stream.
  DeriveItem item;
  // The item's own helper-attribute settings.
  Overrides overrides;
  // The database type name: the `name` override, else the identifier's text (a raw one keeps `r#`).
  std::string name;
  Shape shape = Shape::Composite;
  // Enum: the variants in declaration order.
  std::vector<Variant> variants;
  // Composite: the named fields in declaration order.
  std::vector<Field> fields;
  // Transparent and Domain: the type of the only field.
  Range field_ty;
};

// Checks `item` for a derive, in this order, and stops at the first failure:
// 1. the item's helper attributes (container flag set);
// 2. `transparent` together with `name` or `rename_all` (blames the whole item);
// 3. the shape, from the flags in the order transparent, allow_mismatch, then the item's form;
//    `shape_message` is the derive's own message for an item of no supported shape (each of these
//    failures blames the whole item);
// 4. the enum's variants, the composite's fields, or the only field's helper attributes of a
//    transparent wrapper or domain (validated like any field's; accepted settings have no effect),
//    in declaration order.
Expected<CheckedItem> check_item(DeriveItem item, std::string_view shape_message);

}  // namespace tarvel
