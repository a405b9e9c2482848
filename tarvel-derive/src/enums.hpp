// Enum variants: the record of each fieldless variant and its database label.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "case.hpp"
#include "diagnostic.hpp"
#include "syntax.hpp"

namespace tarvel {

struct Variant {
  // The variant's identifier token in the item's stream (a raw identifier keeps its `r#`).
  uint32_t ident = kNoToken;
  // The variant's database label.
  std::string name;

  // Refuses a variant with a field list of any kind, then reads its helper attributes; the label is
  // the `name` override, else the identifier's text (with `r#`) converted by `rename_all` if given.
  static Expected<Variant> parse(const TokenStream& src, const VariantDef& variant,
                                 std::optional<RenameRule> rename_all);
};

}  // namespace tarvel
