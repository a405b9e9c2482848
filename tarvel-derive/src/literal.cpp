#include "literal.hpp"

#include <cstdint>

#include "token.hpp"
#include "utf8.hpp"

namespace tarvel {
namespace {

bool is_decimal_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(int c) { return is_decimal_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

constexpr size_t kNone = std::string_view::npos;

bool add_hex_digit(char c, uint32_t& v) {
  if (c >= '0' && c <= '9') {
    v = v * 16 + static_cast<uint32_t>(c - '0');
  } else if (c >= 'a' && c <= 'f') {
    v = v * 16 + static_cast<uint32_t>(c - 'a' + 10);
  } else if (c >= 'A' && c <= 'F') {
    v = v * 16 + static_cast<uint32_t>(c - 'A' + 10);
  } else {
    return false;
  }
  return true;
}

// The value of a plain string literal's body (between the quotes), escapes resolved.
std::optional<std::string> unescape(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c != '\\') {
      // The compiler normalises a CRLF line ending inside a literal to LF.
      if (c == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
      out.push_back(c);
      continue;
    }
    if (++i >= body.size()) return std::nullopt;
    switch (body[i]) {
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case '\\': out.push_back('\\'); break;
      case '0': out.push_back('\0'); break;
      case '\'': out.push_back('\''); break;
      case '"': out.push_back('"'); break;
      case 'x': {
        uint32_t v = 0;
        if (i + 2 >= body.size()) return std::nullopt;
        if (!add_hex_digit(body[i + 1], v) || !add_hex_digit(body[i + 2], v) || v > 0x7F) return std::nullopt;
        out.push_back(static_cast<char>(v));
        i += 2;
        break;
      }
      case 'u': {
        if (i + 1 >= body.size() || body[i + 1] != '{') return std::nullopt;
        size_t j = i + 2;
        uint32_t v = 0;
        int digits = 0;
        while (j < body.size() && body[j] != '}') {
          if (body[j] != '_') {
            if (!add_hex_digit(body[j], v) || ++digits > 6) return std::nullopt;
          }
          ++j;
        }
        if (j >= body.size() || digits == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
        utf8::append(v, out);
        i = j;
        break;
      }
      case '\n':
      case '\r': {
        // A line continuation: the line break and the whitespace after it are dropped.
        while (i + 1 < body.size() &&
               (body[i + 1] == ' ' || body[i + 1] == '\t' || body[i + 1] == '\n' || body[i + 1] == '\r')) {
          ++i;
        }
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reading the source

size_t SourceScanner::char_len(size_t i) const {
  const int b = at(i);
  if (b == kEnd) return 0;
  const size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  return len <= src_.size() - i ? len : src_.size() - i;
}

// The compiler's whitespace: ASCII tab, newline, vertical tab, form feed, carriage return and
// space, and U+0085, U+200E, U+200F, U+2028, U+2029.
size_t SourceScanner::whitespace_len(size_t i) const {
  const int b = at(i);
  switch (b) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
      return 1;
    case 0xC2:
      return at(i + 1) == 0x85 ? 2 : 0;
    case 0xE2: {
      if (at(i + 1) != 0x80) return 0;
      const int b2 = at(i + 2);
      return (b2 == 0x8E || b2 == 0x8F || b2 == 0xA8 || b2 == 0xA9) ? 3 : 0;
    }
    default:
      return 0;
  }
}

// The length of the identifier character at i, or 0 when there is none. ASCII letters and `_` may
// start an identifier, digits only continue one; every other character from U+0080 up counts as a
// letter, except whitespace and the guillemets that delimit invisible groups.
size_t SourceScanner::ident_char_len(size_t i, bool first) const {
  const int b = at(i);
  if (b == kEnd) return 0;
  if (b < 0x80) return (first ? is_ascii_ident_start(b) : is_ascii_ident_continue(b)) ? 1 : 0;
  if (whitespace_len(i) > 0 || is_guillemet(i)) return 0;
  return char_len(i);
}

size_t SourceScanner::scan_ident_rest(size_t i) const {
  while (size_t len = ident_char_len(i, false)) i += len;
  return i;
}

// `i` is just past the opening `"`. A backslash escapes the character after it; the closing quote
// may be followed by a suffix.
LiteralScan SourceScanner::scan_double_quoted(size_t i, LiteralFault unterminated) const {
  const size_t n = src_.size();
  while (i < n) {
    const char c = src_[i++];
    if (c == '"') return with_suffix(i);
    if (c == '\\' && (at(i) == '\\' || at(i) == '"')) ++i;
  }
  return LiteralScan{n, unterminated};
}

// `i` is just past the opening `'` of a character or byte literal. As in the compiler, scanning
// gives up at a `/` (likely a comment) or at a newline that no `'` follows, so an unterminated
// literal is blamed up to there.
LiteralScan SourceScanner::scan_single_quoted(size_t i, LiteralFault unterminated) const {
  const int first = at(i);
  if (first != '\\' && first != kEnd && at(i + char_len(i)) == '\'') return with_suffix(i + char_len(i) + 1);
  for (;;) {
    const int c = at(i);
    if (c == '\'') return with_suffix(i + 1);
    if (c == kEnd || c == '/' || (c == '\n' && at(i + 1) != '\'')) return LiteralScan{i, unterminated};
    // Byte steps are enough: UTF-8 continuation bytes never equal the ASCII bytes looked for.
    i += (c == '\\' && at(i + 1) != kEnd) ? 2 : 1;
  }
}

// `i` is just past the prefix of a raw string (`r`, `br` or `cr`): at its `#`s or opening quote.
// The string ends at the first `"` followed by as many `#` as it opened with.
LiteralScan SourceScanner::scan_raw(size_t i) const {
  const size_t hashes_lo = i;
  while (at(i) == '#') ++i;
  const size_t hashes = i - hashes_lo;
  if (at(i) != '"') return LiteralScan{i, LiteralFault::RawStringBadStarter, i};
  ++i;
  for (;;) {
    const size_t quote = src_.find('"', i);
    if (quote == std::string_view::npos) return LiteralScan{src_.size(), LiteralFault::UnterminatedRawString};
    i = quote + 1;
    size_t closing = 0;
    while (closing < hashes && at(i) == '#') {
      ++closing;
      ++i;
    }
    if (closing == hashes) break;
  }
  if (hashes > kMaxRawHashes) return LiteralScan{i, LiteralFault::RawStringTooManyHashes};
  return with_suffix(i);
}

// Skips decimal digits and underscores; answers whether there was a digit among them.
bool SourceScanner::skip_decimal(size_t& i) const {
  bool digits = false;
  for (;;) {
    const int c = at(i);
    if (is_decimal_digit(c)) {
      digits = true;
    } else if (c != '_') {
      return digits;
    }
    ++i;
  }
}

bool SourceScanner::skip_hex(size_t& i) const {
  bool digits = false;
  for (;;) {
    const int c = at(i);
    if (is_hex_digit(c)) {
      digits = true;
    } else if (c != '_') {
      return digits;
    }
    ++i;
  }
}

// `i` is at a digit. An integer in base 10, 16 (`0x`), 8 (`0o`) or 2 (`0b`), or a float with a
// fraction and/or exponent; either may carry a suffix. A `.` belongs to the number only when what
// follows it can neither start a range (`1..2`) nor a field or method (`1.foo`), so `2.` is a
// float. Binary and octal digits are checked here, as the compiler's lexer does.
LiteralScan SourceScanner::scan_number(size_t i) const {
  const size_t start = i;
  int base = 10;
  ++i;
  if (src_[start] == '0') {
    const int c = at(i);
    if (c == 'b' || c == 'o' || c == 'x') {
      base = c == 'b' ? 2 : c == 'o' ? 8 : 16;
      ++i;
      const bool digits = base == 16 ? skip_hex(i) : skip_decimal(i);
      if (!digits) return LiteralScan{scan_suffix(i), LiteralFault::NoDigits};
    } else if (is_decimal_digit(c) || c == '_') {
      skip_decimal(i);
    } else if (c != '.' && c != 'e' && c != 'E') {
      return with_suffix(i);
    }
  } else {
    skip_decimal(i);
  }

  bool is_float = false;
  bool empty_exponent = false;
  const auto exponent = [&] {
    ++i;  // the `e`
    if (at(i) == '+' || at(i) == '-') ++i;
    empty_exponent = !skip_decimal(i);
  };
  if (at(i) == '.' && at(i + 1) != '.' && ident_char_len(i + 1, true) == 0) {
    is_float = true;
    ++i;
    if (is_decimal_digit(at(i))) {
      skip_decimal(i);
      if (at(i) == 'e' || at(i) == 'E') exponent();
    }
  } else if (at(i) == 'e' || at(i) == 'E') {
    is_float = true;
    exponent();
  }
  const size_t digits_end = i;
  const size_t end = scan_suffix(i);

  if (empty_exponent) return LiteralScan{end, LiteralFault::EmptyExponent};
  if (is_float && base != 10) return LiteralScan{end, LiteralFault::FloatBase};
  if (base == 2 || base == 8) {
    for (size_t k = start + 2; k < digits_end; ++k) {
      if (src_[k] != '_' && src_[k] - '0' >= base) return LiteralScan{end, LiteralFault::InvalidDigit, k};
    }
  }
  return LiteralScan{end, LiteralFault::None, kNone, digits_end};
}

// `i` is at `'`. As in the compiler: when the character after the next one is `'`, or the next
// one can start neither an identifier nor a number, this is a character literal; otherwise it is a
// lifetime (`'a`, `'r#a`), unless the identifier is directly followed by `'` (`'ab'`, a character
// literal that the compiler's parser rejects later).
QuoteScan SourceScanner::scan_apostrophe(size_t i) const {
  const size_t first = i + 1;
  const size_t second = first + char_len(first);
  const bool can_be_lifetime =
      at(second) != '\'' && (ident_char_len(first, true) > 0 || is_decimal_digit(at(first)));
  if (!can_be_lifetime) return {QuoteKind::Char, scan_single_quoted(first, LiteralFault::UnterminatedChar)};
  if (at(first) == 'r' && at(first + 1) == '#' && ident_char_len(first + 2, true) > 0) {
    return {QuoteKind::RawLifetime, LiteralScan{scan_ident(first + 2)}};
  }
  // The first character may be a digit; it is taken as it is.
  const size_t end = scan_ident_rest(second);
  if (at(end) == '\'') return {QuoteKind::Char, with_suffix(end + 1)};
  return {is_decimal_digit(at(first)) ? QuoteKind::DigitLifetime : QuoteKind::Lifetime, LiteralScan{end}};
}

std::optional<LiteralScan> SourceScanner::scan_literal(size_t i) const {
  const int c = at(i);
  const int c1 = at(i + 1);
  if (c == 'r') {
    if (c1 == '#' && ident_char_len(i + 2, true) > 0) return std::nullopt;  // a raw identifier
    if (c1 == '#' || c1 == '"') return scan_raw(i + 1);
  } else if (c == 'b' || c == 'c') {
    if (c == 'b' && c1 == '\'') return scan_single_quoted(i + 2, LiteralFault::UnterminatedByte);
    if (c1 == '"') {
      return scan_double_quoted(i + 2, c == 'b' ? LiteralFault::UnterminatedByteString : LiteralFault::UnterminatedCString);
    }
    if (c1 == 'r' && (at(i + 2) == '"' || at(i + 2) == '#')) return scan_raw(i + 2);
  }
  if (ident_char_len(i, true) > 0) return std::nullopt;
  if (is_decimal_digit(c)) return scan_number(i);
  if (c == '\'') {
    const QuoteScan q = scan_apostrophe(i);
    if (q.kind != QuoteKind::Char) return std::nullopt;
    return q.scan;
  }
  if (c == '"') return scan_double_quoted(i + 1, LiteralFault::UnterminatedString);
  return std::nullopt;
}

bool is_one_literal(std::string_view text) {
  const std::optional<LiteralScan> s = SourceScanner(text).scan_literal(0);
  return s && s->fault == LiteralFault::None && s->end == text.size();
}

// ---------------------------------------------------------------------------------------------
// Values and quoting

namespace {

// The code point of the text-direction control at p[i] (U+202A to U+202E, U+2066 to U+2069, three
// bytes from 0xE2 on), or 0 when none starts there. The compiler's deny-by-default
// `text_direction_codepoint_in_literal` lint refuses a literal whose source text holds one, wherever
// the literal came from: a derive's literal with one would break the user's build at a place that
// is none of the user's code, and no `#[allow]` on the item reaches it.
uint32_t text_direction_control(const char* p, size_t i, size_t n) {
  if (i + 2 >= n) return 0;
  const auto b1 = static_cast<unsigned char>(p[i + 1]);
  const auto b2 = static_cast<unsigned char>(p[i + 2]);
  if ((b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE) || (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9)) {
    return 0x2000u | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
  }
  return 0;
}

}  // namespace

void append_quoted_string(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Runs of characters that need no escape go over in one piece.
  const char* p = value.data();
  const size_t n = value.size();
  out.push_back('"');
  size_t run = 0;
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c >= 0x20 && c != 0x7f && c != '"' && c != '\\' && c != 0xE2) continue;
    if (c == 0xE2) {
      // Text-direction controls as `\u{...}`, so that the literal's text holds none (its value
      // is the same); every other character from 0xE2 on goes over as it is.
      const uint32_t code = text_direction_control(p, i, n);
      if (code == 0) continue;
      out.append(p + run, i - run);
      run = i + 3;
      out += "\\u{";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(code >> shift) & 15]);
      out.push_back('}');
      i += 2;
      continue;
    }
    out.append(p + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(p + run, n - run);
  out.push_back('"');
}

std::string quote_string(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  append_quoted_string(out, value);
  return out;
}

std::optional<std::string> string_value(std::string_view text) {
  const std::optional<LiteralScan> s = SourceScanner(text).scan_literal(0);
  // One literal filling the text, without a fault and without a suffix.
  if (!s || s->fault != LiteralFault::None || s->end != text.size() || s->suffix != s->end) return std::nullopt;
  if (text[0] == '"') return unescape(text.substr(1, text.size() - 2));
  if (text[0] != 'r') return std::nullopt;
  // `r`, the `#`s, the quotes and as many `#`s again around the body.
  const size_t hashes = text.find('"') - 1;
  const std::string_view body = text.substr(hashes + 2, text.size() - 2 * hashes - 3);
  std::string value;
  value.reserve(body.size());
  for (size_t k = 0; k < body.size(); ++k) {
    if (body[k] == '\r' && k + 1 < body.size() && body[k + 1] == '\n') continue;
    value.push_back(body[k]);
  }
  return value;
}

}  // namespace tarvel
