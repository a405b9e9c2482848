// Composite fields, and the path helper that names a runtime library trait.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "case.hpp"
#include "diagnostic.hpp"
#include "syntax.hpp"

namespace tarvel {

struct Field {
  // The database attribute name.
  std::string name;
  // The field's identifier token in the item's stream (a raw identifier keeps its `r#`).
  uint32_t ident = kNoToken;
  // The declared type's tokens in the item's stream.
  Range ty;

  // Reads the field's helper attributes; the name is the `name` override verbatim, else the
  // identifier's text without `r#`, converted by `rename_all` if given. A field without an
  // identifier (never passed by the check step) is an internal error.
  static Expected<Field> parse(const TokenStream& src, const FieldDef& field,
                               std::optional<RenameRule> rename_all);
};

// The path `tarvel_types::<segment>`: `tarvel_types` and `::` with the call-site span, then the
// segment's tokens unchanged.
TokenStream new_derive_path(TokenStream segment);

}  // namespace tarvel
