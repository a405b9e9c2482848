// Rename rules: the naming conventions that `rename_all` selects, and the conversion of a Rust
// variant or field name into its database name by one of them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvel {

// One of the nine naming conventions. A small copyable value; "no rule" is an empty
// std::optional<RenameRule>.
class RenameRule {
 public:
  // The rules, in the order of RENAME_RULES.
  enum Value : uint8_t {
    Lowercase,
    Uppercase,
    PascalCase,
    CamelCase,
    SnakeCase,
    ScreamingSnakeCase,
    KebabCase,
    ScreamingKebabCase,
    TrainCase
  };

  // The rule `v`.
  constexpr RenameRule(Value v) : value_(v) {}

  // Which rule this is.
  constexpr Value value() const { return value_; }

  // The rule whose accepted name equals `text` exactly (byte for byte), or nullopt.
  static std::optional<RenameRule> from_str(std::string_view text);

  // Converts a Rust name (UTF-8) by `rule`. Never fails; may return "".
  //
  // Lowercase and Uppercase map every character by its full Unicode case mapping and keep
  // everything else (Lowercase applies the standard's final-sigma condition). The other rules
  // split the name into words at every non-alphanumeric character and at case changes, then case
  // and join the words. Invalid UTF-8 is read as U+FFFD REPLACEMENT CHARACTER, one for each
  // maximal ill-formed subsequence (the Unicode standard's recommended practice), so the result
  // is always valid UTF-8: Lowercase and Uppercase keep the U+FFFD, and the word rules drop it
  // as a separator, since it is not alphanumeric.
  static std::string apply_to_field(RenameRule rule, std::string_view name);

  // Rules are equal when they are the same value.
  friend constexpr bool operator==(RenameRule, RenameRule) = default;

 private:
  Value value_;
};

// The accepted rule names, indexed by RenameRule::Value. The one list behind both
// RenameRule::from_str and the "expected one of" message for an unknown name.
inline constexpr std::array<std::string_view, 9> RENAME_RULES = {
    "lowercase",  "UPPERCASE",            "PascalCase",           "camelCase",
    "snake_case", "SCREAMING_SNAKE_CASE", "kebab-case",           "SCREAMING-KEBAB-CASE",
    "Train-Case",
};
static_assert(RENAME_RULES.size() == RenameRule::TrainCase + 1, "one name for each rule");

}  // namespace tarvel
