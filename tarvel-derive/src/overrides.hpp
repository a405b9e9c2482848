// The helper attribute #[tarvel(...)]: reads the attributes of an item, variant or field into one
// Overrides record and refuses every malformed, unknown or conflicting setting.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "case.hpp"
#include "diagnostic.hpp"
#include "syntax.hpp"

namespace tarvel {

// The settings of one item, variant or field. `transparent` and `allow_mismatch` are never both set.
struct Overrides {
  std::optional<std::string> name;
  std::optional<RenameRule> rename_all;
  bool transparent = false;
  bool allow_mismatch = false;

  // Walks `attrs` (outer attributes in source order, documentation comments included) and reads
  // every attribute whose path is exactly `tarvel`; others are skipped. `container` is true for the
  // item itself and decides whether `rename_all` is allowed. The first failure ends the walk.
  static Expected<Overrides> extract(const TokenStream& src, const std::vector<Attribute>& attrs,
                                     bool container);
};

}  // namespace tarvel
