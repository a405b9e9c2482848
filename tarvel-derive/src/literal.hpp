// Literals: their lexing (shared by the lexer and the checks of literal text), their values and
// quoting. The lexer lexes whole sources with the scanner below; the helper-attribute reader takes
// the value of `name = "..."`; the error rendering and doc comments quote text into a literal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvel {

// Why a literal could not be scanned.
enum class LiteralFault : uint8_t {
  None,
  UnterminatedString,      // "...
  UnterminatedByteString,  // b"...
  UnterminatedCString,     // c"...
  UnterminatedChar,        // '...
  UnterminatedByte,        // b'...
  UnterminatedRawString,   // r#"... without its `"#`
  RawStringBadStarter,     // r##x: something other than `#` before the opening quote
  RawStringTooManyHashes,  // more than kMaxRawHashes `#`
  NoDigits,                // 0x, 0b_
  EmptyExponent,           // 1e, 1.5e+
  FloatBase,               // 0x1.5, 0b1e3
  InvalidDigit,            // 0b102, 0o8
};

// The most `#` a raw string may be delimited with.
inline constexpr size_t kMaxRawHashes = 255;

// What a scanner found: a token ending at `end` (one past its last byte), or a fault; then `end`
// is where scanning stopped and `bad`, for a fault that blames one character, is its offset. A
// literal scanned without a fault has its suffix (an identifier right after it, such as `u8` in
// `1u8`) from `suffix` to `end`; `suffix == end` when it has none.
struct LiteralScan {
  size_t end = 0;
  LiteralFault fault = LiteralFault::None;
  size_t bad = std::string_view::npos;
  size_t suffix = std::string_view::npos;
};

// What an apostrophe starts.
enum class QuoteKind : uint8_t { Char, Lifetime, RawLifetime, DigitLifetime };

struct QuoteScan {
  QuoteKind kind;
  LiteralScan scan;
};

// Reads the extent of characters and tokens in source text, as the compiler's lexer does. Every
// read goes through `at`, which answers kEnd past the end, so no text makes it read out of bounds;
// every scanner moves forward only. The text is expected to be valid UTF-8 (the lexer checks that
// first); any other text is still read within bounds.
class SourceScanner {
 public:
  explicit SourceScanner(std::string_view source) : src_(source) {}

  // What `at` answers past the end of the text.
  static constexpr int kEnd = -1;

  int at(size_t i) const { return i < src_.size() ? static_cast<unsigned char>(src_[i]) : kEnd; }
  // The length of the character at i (its lead byte's, cut at the end of the text); 0 past the end.
  size_t char_len(size_t i) const;
  // The length of the compiler's whitespace character at i, or 0.
  size_t whitespace_len(size_t i) const;
  bool is_guillemet(size_t i) const { return at(i) == 0xC2 && (at(i + 1) == 0xAB || at(i + 1) == 0xBB); }
  // The length of the identifier character at i (`first`: one that may start an identifier), or 0.
  size_t ident_char_len(size_t i, bool first) const;

  size_t scan_ident_rest(size_t i) const;
  size_t scan_ident(size_t i) const { return scan_ident_rest(i + ident_char_len(i, true)); }
  size_t scan_suffix(size_t i) const { return ident_char_len(i, true) > 0 ? scan_ident(i) : i; }
  LiteralScan scan_double_quoted(size_t i, LiteralFault unterminated) const;
  LiteralScan scan_single_quoted(size_t i, LiteralFault unterminated) const;
  LiteralScan scan_raw(size_t i) const;
  LiteralScan scan_number(size_t i) const;
  QuoteScan scan_apostrophe(size_t i) const;

  // The literal that starts at i: a string, byte string or C string (plain or raw), a character or
  // byte, or a number, each with its suffix; nullopt when none starts there (an identifier, a raw
  // identifier, a lifetime, punctuation, whitespace).
  std::optional<LiteralScan> scan_literal(size_t i) const;

 protected:
  std::string_view src_;

 private:
  bool skip_decimal(size_t& i) const;
  bool skip_hex(size_t& i) const;
  LiteralScan with_suffix(size_t i) const { return LiteralScan{scan_suffix(i), LiteralFault::None, std::string_view::npos, i}; }
};

// Whether `text` is exactly one literal token as the compiler lexes it, suffix included, without a
// fault.
bool is_one_literal(std::string_view text);

// The text of a Rust string literal whose value is exactly `value` (quotes and backslashes
// escaped, control characters as escapes, the text-direction controls U+202A to U+202E and U+2066
// to U+2069 as `\u{202e}`, which the compiler refuses raw in a literal; other characters,
// non-ASCII included, as they are).
std::string quote_string(std::string_view value);
// Appends quote_string(value) to `out`.
void append_quoted_string(std::string& out, std::string_view value);

// The value of `text` when it is the whole source text of one plain (`"..."`) or raw (`r"..."`,
// `r#"..."#`) string literal without a suffix, escapes resolved and CRLF read as LF; nullopt for a
// literal with a suffix (`"a"x`), a byte or C string, any other literal, and an escape the
// compiler refuses.
std::optional<std::string> string_value(std::string_view text);

}  // namespace tarvel
