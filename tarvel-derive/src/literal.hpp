// Literal values and quoting: the value of a string literal's source text, and the source text of
// a string literal with a given value. Shared by the lexer (doc comments), the helper-attribute
// reader (`name = "..."`) and the error rendering.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvel {

// The text of a Rust string literal whose value is exactly `value` (quotes and backslashes
// escaped, control characters as escapes; other characters, non-ASCII included, as they are).
std::string quote_string(std::string_view value);

// The value of `text` when it is the whole source text of one plain (`"..."`) or raw (`r"..."`,
// `r#"..."#`) string literal without a suffix, escapes resolved and CRLF read as LF; nullopt for a
// literal with a suffix (`"a"x`), a byte or C string, any other literal, and an escape the
// compiler refuses.
std::optional<std::string> string_value(std::string_view text);

}  // namespace tarvel
