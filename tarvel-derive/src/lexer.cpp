// Rust source text to tokens, following the compiler's lexer rule for rule. The scanners (`scan_*`)
// read the extent of one token from an offset and answer where it ends, or which fault stopped
// them; they build nothing. The driver (`Lexer::run` and the token builders it calls) turns scanned
// pieces into tokens and span entries, and the first fault into the Diagnostic.
//
// Every read goes through `at`, which answers kEnd past the source, so no input can make the lexer
// read out of bounds. Groups are tracked on an explicit stack, and every scanner moves forward only,
// so lexing takes time and memory linear in the source, however deep the nesting.
#include "lexer.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvel {
namespace {

// What `at` answers past the end of the source.
constexpr int kEnd = -1;
constexpr size_t kNone = static_cast<size_t>(-1);

// The longest source accepted: byte offsets, token indices and the text pool (where a doc comment's
// escaped text can grow to four times its length) must all fit 32 bits.
constexpr size_t kMaxSource = (size_t{1} << 30) - 1;

// The most `#` a raw string may be delimited with.
constexpr size_t kMaxRawHashes = 255;

bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ascii_ident_start(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// The characters that are punctuation tokens of their own.
bool is_punct(int c) {
  switch (c) {
    case '=': case '<': case '>': case '!': case '~': case '+': case '-': case '*': case '/': case '%':
    case '^': case '&': case '|': case '@': case '.': case ',': case ';': case ':': case '#': case '$':
    case '?':
      return true;
    default:
      return false;
  }
}

// Names that `r#` cannot make into a raw identifier or lifetime.
bool can_be_raw(std::string_view name) {
  return !(name == "_" || name == "crate" || name == "self" || name == "Self" || name == "super");
}

// Where a text stops being well-formed UTF-8: the offset of the first ill-formed piece and its
// length (a bad lead byte alone, or a lead byte with the continuation bytes that fit it).
struct BadUtf8 {
  size_t at = kNone;
  size_t len = 0;
};

BadUtf8 find_bad_utf8(std::string_view s) {
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    // The allowed range of the second byte excludes overlong forms, surrogates and code points
    // beyond U+10FFFF; later continuation bytes are always 80..BF.
    size_t len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b == 0xE0) {
      len = 3;
      lo = 0xA0;
    } else if (b >= 0xE1 && b <= 0xEF) {
      len = 3;
      if (b == 0xED) hi = 0x9F;
    } else if (b == 0xF0) {
      len = 4;
      lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      len = 4;
    } else if (b == 0xF4) {
      len = 4;
      hi = 0x8F;
    } else {
      return BadUtf8{i, 1};
    }
    for (size_t k = 1; k < len; ++k) {
      if (i + k >= n) return BadUtf8{i, k};
      const unsigned char c = static_cast<unsigned char>(s[i + k]);
      if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return BadUtf8{i, k};
    }
    i += len;
  }
  return BadUtf8{};
}

// A character as the compiler shows it in a message: printable ASCII as itself, anything else as an
// escape (`\t`, `\n`, `\r`, or `\u{...}` in lowercase hex).
std::string shown_char(uint32_t cp) {
  if (cp >= 0x20 && cp <= 0x7E) return std::string(1, static_cast<char>(cp));
  if (cp == '\t') return "\\t";
  if (cp == '\n') return "\\n";
  if (cp == '\r') return "\\r";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string digits;
  do {
    digits.insert(digits.begin(), kHex[cp & 15]);
    cp >>= 4;
  } while (cp != 0);
  return "\\u{" + digits + "}";
}

enum class DocStyle : uint8_t { None, Outer, Inner };

// A comment's extent: `end` is one past its last byte (a line comment stops before the newline).
struct Comment {
  size_t end = 0;
  DocStyle doc = DocStyle::None;
  bool terminated = true;
};

// Why a scanner could not finish a token.
enum class Fault : uint8_t {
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

// What a scanner found: a token ending at `end` (one past its last byte), or a fault; then `end`
// is where scanning stopped and `bad`, for a fault that blames one character, is its offset.
struct Scan {
  size_t end = 0;
  Fault fault = Fault::None;
  size_t bad = kNone;
};

// What an apostrophe starts.
enum class QuoteKind : uint8_t { Char, Lifetime, RawLifetime, DigitLifetime };

struct QuoteScan {
  QuoteKind kind;
  Scan scan;
};

class Lexer {
 public:
  Lexer(std::string_view source, LexOptions options, Lexed& out) : src_(source), options_(options), out_(out) {}

  void run();
  // Whether the whole source is exactly one literal token, as `run` would lex it.
  bool is_one_literal() const;

 private:
  // A group whose closing delimiter has not been seen: its delimiter, the opener's bytes and the
  // handle of the Open token's span, whose end is set when the group closes.
  struct OpenGroup {
    Delim delim;
    size_t lo;
    size_t len;
    SpanId span;
  };

  // ---- reading the source (valid UTF-8 once `run` has checked it) ----

  int at(size_t i) const { return i < src_.size() ? static_cast<unsigned char>(src_[i]) : kEnd; }
  size_t char_len(size_t i) const;
  uint32_t code_point(size_t i) const;
  size_t whitespace_len(size_t i) const;
  bool is_guillemet(size_t i) const { return at(i) == 0xC2 && (at(i + 1) == 0xAB || at(i + 1) == 0xBB); }
  size_t ident_char_len(size_t i, bool first) const;

  // ---- scanners ----

  size_t scan_ident_rest(size_t i) const;
  size_t scan_ident(size_t i) const { return scan_ident_rest(i + ident_char_len(i, true)); }
  size_t scan_suffix(size_t i) const { return ident_char_len(i, true) > 0 ? scan_ident(i) : i; }
  Comment scan_line_comment(size_t i) const;
  Comment scan_block_comment(size_t i) const;
  Scan scan_double_quoted(size_t i, Fault unterminated) const;
  Scan scan_single_quoted(size_t i, Fault unterminated) const;
  Scan scan_raw(size_t i) const;
  bool skip_decimal(size_t& i) const;
  bool skip_hex(size_t& i) const;
  Scan scan_number(size_t i) const;
  QuoteScan scan_apostrophe(size_t i) const;

  // ---- the driver ----

  size_t step(size_t i);
  size_t comment(size_t i);
  size_t literal(size_t i, const Scan& s);
  size_t ident(size_t i, size_t end);
  size_t raw_ident(size_t i);
  size_t apostrophe(size_t i);
  size_t punct(size_t i, uint32_t prev_punct);
  size_t open(size_t i, Delim d, size_t len);
  size_t close(size_t i, Delim d, size_t len);
  size_t unknown(size_t i);

  SpanId add_span(size_t lo, size_t hi);
  void fail_scan(size_t start, const Scan& s);
  void fail(std::string message, size_t lo, size_t hi) { fail(std::move(message), lo, hi, lo, hi); }
  void fail(std::string message, size_t start_lo, size_t start_hi, size_t end_lo, size_t end_hi);

  std::string_view src_;
  LexOptions options_;
  Lexed& out_;
  std::vector<OpenGroup> groups_;
  // The punctuation token that the current position directly follows, if any: it turns joint when
  // the next token is punctuation too.
  uint32_t joint_ = kNoToken;
};

// ---------------------------------------------------------------------------------------------
// Reading the source

size_t Lexer::char_len(size_t i) const {
  const int b = at(i);
  if (b == kEnd) return 0;
  const size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  return len <= src_.size() - i ? len : src_.size() - i;
}

uint32_t Lexer::code_point(size_t i) const {
  const size_t len = char_len(i);
  if (len == 0) return 0;
  const uint32_t b = static_cast<uint32_t>(at(i));
  if (len == 1) return b;
  uint32_t cp = b & (0x7Fu >> len);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<uint32_t>(at(i + k)) & 0x3F);
  return cp;
}

// The compiler's whitespace: ASCII tab, newline, vertical tab, form feed, carriage return and
// space, and U+0085, U+200E, U+200F, U+2028, U+2029.
size_t Lexer::whitespace_len(size_t i) const {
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
size_t Lexer::ident_char_len(size_t i, bool first) const {
  const int b = at(i);
  if (b == kEnd) return 0;
  if (b < 0x80) return (is_ascii_ident_start(b) || (!first && is_digit(b))) ? 1 : 0;
  if (whitespace_len(i) > 0 || is_guillemet(i)) return 0;
  return char_len(i);
}

// ---------------------------------------------------------------------------------------------
// Scanners

size_t Lexer::scan_ident_rest(size_t i) const {
  while (size_t len = ident_char_len(i, false)) i += len;
  return i;
}

// `i` is at `//`. `///` is an outer doc comment and `//!` an inner one, but `////` is plain.
Comment Lexer::scan_line_comment(size_t i) const {
  Comment c;
  if (at(i + 2) == '!') {
    c.doc = DocStyle::Inner;
  } else if (at(i + 2) == '/' && at(i + 3) != '/') {
    c.doc = DocStyle::Outer;
  }
  const size_t newline = src_.find('\n', i);
  c.end = newline == std::string_view::npos ? src_.size() : newline;
  return c;
}

// `i` is at `/*`. Block comments nest. `/**` is an outer doc comment and `/*!` an inner one, but
// `/***` and `/**/` are plain.
Comment Lexer::scan_block_comment(size_t i) const {
  Comment c;
  if (at(i + 2) == '!') {
    c.doc = DocStyle::Inner;
  } else if (at(i + 2) == '*' && at(i + 3) != '*' && at(i + 3) != '/') {
    c.doc = DocStyle::Outer;
  }
  const size_t n = src_.size();
  size_t depth = 1;
  size_t j = i + 2;
  while (j < n) {
    if (src_[j] == '/' && at(j + 1) == '*') {
      ++depth;
      j += 2;
    } else if (src_[j] == '*' && at(j + 1) == '/') {
      j += 2;
      if (--depth == 0) {
        c.end = j;
        return c;
      }
    } else {
      ++j;
    }
  }
  c.end = n;
  c.terminated = false;
  return c;
}

// `i` is just past the opening `"`. A backslash escapes the character after it; the closing quote
// may be followed by a suffix.
Scan Lexer::scan_double_quoted(size_t i, Fault unterminated) const {
  const size_t n = src_.size();
  while (i < n) {
    const char c = src_[i++];
    if (c == '"') return Scan{scan_suffix(i)};
    if (c == '\\' && (at(i) == '\\' || at(i) == '"')) ++i;
  }
  return Scan{n, unterminated};
}

// `i` is just past the opening `'` of a character or byte literal. As in the compiler, scanning
// gives up at a `/` (likely a comment) or at a newline that no `'` follows, so an unterminated
// literal is blamed up to there.
Scan Lexer::scan_single_quoted(size_t i, Fault unterminated) const {
  const int first = at(i);
  if (first != '\\' && first != kEnd && at(i + char_len(i)) == '\'') return Scan{scan_suffix(i + char_len(i) + 1)};
  for (;;) {
    const int c = at(i);
    if (c == '\'') return Scan{scan_suffix(i + 1)};
    if (c == kEnd || c == '/' || (c == '\n' && at(i + 1) != '\'')) return Scan{i, unterminated};
    // Byte steps are enough: UTF-8 continuation bytes never equal the ASCII bytes looked for.
    i += (c == '\\' && at(i + 1) != kEnd) ? 2 : 1;
  }
}

// `i` is just past the prefix of a raw string (`r`, `br` or `cr`): at its `#`s or opening quote.
// The string ends at the first `"` followed by as many `#` as it opened with.
Scan Lexer::scan_raw(size_t i) const {
  const size_t hashes_lo = i;
  while (at(i) == '#') ++i;
  const size_t hashes = i - hashes_lo;
  if (at(i) != '"') return Scan{i, Fault::RawStringBadStarter, i};
  ++i;
  for (;;) {
    const size_t quote = src_.find('"', i);
    if (quote == std::string_view::npos) return Scan{src_.size(), Fault::UnterminatedRawString};
    i = quote + 1;
    size_t closing = 0;
    while (closing < hashes && at(i) == '#') {
      ++closing;
      ++i;
    }
    if (closing == hashes) break;
  }
  if (hashes > kMaxRawHashes) return Scan{i, Fault::RawStringTooManyHashes};
  return Scan{scan_suffix(i)};
}

// Skips decimal digits and underscores; answers whether there was a digit among them.
bool Lexer::skip_decimal(size_t& i) const {
  bool digits = false;
  for (;;) {
    const int c = at(i);
    if (is_digit(c)) {
      digits = true;
    } else if (c != '_') {
      return digits;
    }
    ++i;
  }
}

bool Lexer::skip_hex(size_t& i) const {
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
Scan Lexer::scan_number(size_t i) const {
  const size_t start = i;
  int base = 10;
  ++i;
  if (src_[start] == '0') {
    const int c = at(i);
    if (c == 'b' || c == 'o' || c == 'x') {
      base = c == 'b' ? 2 : c == 'o' ? 8 : 16;
      ++i;
      const bool digits = base == 16 ? skip_hex(i) : skip_decimal(i);
      if (!digits) return Scan{scan_suffix(i), Fault::NoDigits};
    } else if (is_digit(c) || c == '_') {
      skip_decimal(i);
    } else if (c != '.' && c != 'e' && c != 'E') {
      return Scan{scan_suffix(i)};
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
    if (is_digit(at(i))) {
      skip_decimal(i);
      if (at(i) == 'e' || at(i) == 'E') exponent();
    }
  } else if (at(i) == 'e' || at(i) == 'E') {
    is_float = true;
    exponent();
  }
  const size_t digits_end = i;
  const size_t end = scan_suffix(i);

  if (empty_exponent) return Scan{end, Fault::EmptyExponent};
  if (is_float && base != 10) return Scan{end, Fault::FloatBase};
  if (base == 2 || base == 8) {
    for (size_t k = start + 2; k < digits_end; ++k) {
      if (src_[k] != '_' && src_[k] - '0' >= base) return Scan{end, Fault::InvalidDigit, k};
    }
  }
  return Scan{end};
}

// `i` is at `'`. As in the compiler: when the character after the next one is `'`, or the next
// one can start neither an identifier nor a number, this is a character literal; otherwise it is a
// lifetime (`'a`, `'r#a`), unless the identifier is directly followed by `'` (`'ab'`, a character
// literal that the compiler's parser rejects later).
QuoteScan Lexer::scan_apostrophe(size_t i) const {
  const size_t first = i + 1;
  const size_t second = first + char_len(first);
  const bool can_be_lifetime =
      at(second) != '\'' && (ident_char_len(first, true) > 0 || is_digit(at(first)));
  if (!can_be_lifetime) return {QuoteKind::Char, scan_single_quoted(first, Fault::UnterminatedChar)};
  if (at(first) == 'r' && at(first + 1) == '#' && ident_char_len(first + 2, true) > 0) {
    return {QuoteKind::RawLifetime, Scan{scan_ident(first + 2)}};
  }
  // The first character may be a digit; it is taken as it is.
  const size_t end = scan_ident_rest(second);
  if (at(end) == '\'') return {QuoteKind::Char, Scan{scan_suffix(end + 1)}};
  return {is_digit(at(first)) ? QuoteKind::DigitLifetime : QuoteKind::Lifetime, Scan{end}};
}

// ---------------------------------------------------------------------------------------------
// The driver

void Lexer::run() {
  const size_t n = src_.size();
  if (n > kMaxSource) {
    out_.error = Diagnostic{"source text is too long", kCallSite, kCallSite};
    return;
  }
  // The compiler reads a file as UTF-8 before lexing it, so an ill-formed byte anywhere fails
  // first.
  const BadUtf8 bad = find_bad_utf8(src_);
  if (bad.at != kNone) {
    fail("source is not valid UTF-8", bad.at, bad.at + bad.len);
    return;
  }
  size_t i = src_.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;  // a byte order mark is not text
  while (i < n && !out_.error) i = step(i);
  if (!out_.error && !groups_.empty()) {
    const OpenGroup& g = groups_.back();
    fail("unclosed delimiter `" + std::string(src_.substr(g.lo, g.len)) + "`", g.lo, g.lo + g.len);
  }
  // A failed stream is unusable, but it is kept well formed for whoever looks at it anyway.
  if (out_.error) out_.tokens.close_all();
}

// Lexes the token or trivia at i; answers where the next one starts.
size_t Lexer::step(size_t i) {
  // Whatever comes next, the previous punctuation no longer directly precedes the position after
  // it; `punct` reads this to decide the previous one's spacing.
  const uint32_t prev_punct = std::exchange(joint_, kNoToken);
  if (size_t len = whitespace_len(i)) return i + len;
  const int c = at(i);
  const int c1 = at(i + 1);
  if (c == '/' && (c1 == '/' || c1 == '*')) return comment(i);

  if (c == 'r') {
    if (c1 == '#' && ident_char_len(i + 2, true) > 0) return raw_ident(i);
    if (c1 == '#' || c1 == '"') return literal(i, scan_raw(i + 1));
  } else if (c == 'b' || c == 'c') {
    if (c == 'b' && c1 == '\'') return literal(i, scan_single_quoted(i + 2, Fault::UnterminatedByte));
    if (c1 == '"') {
      return literal(i, scan_double_quoted(i + 2, c == 'b' ? Fault::UnterminatedByteString : Fault::UnterminatedCString));
    }
    if (c1 == 'r' && (at(i + 2) == '"' || at(i + 2) == '#')) return literal(i, scan_raw(i + 2));
  }
  if (ident_char_len(i, true) > 0) return ident(i, scan_ident(i));
  if (is_digit(c)) return literal(i, scan_number(i));
  if (c == '\'') return apostrophe(i);
  if (c == '"') return literal(i, scan_double_quoted(i + 1, Fault::UnterminatedString));

  switch (c) {
    case '(': return open(i, Delim::Paren, 1);
    case '[': return open(i, Delim::Bracket, 1);
    case '{': return open(i, Delim::Brace, 1);
    case ')': return close(i, Delim::Paren, 1);
    case ']': return close(i, Delim::Bracket, 1);
    case '}': return close(i, Delim::Brace, 1);
    default: break;
  }
  if (options_.invisible_groups && is_guillemet(i)) {
    return c1 == 0xAB ? open(i, Delim::None, 2) : close(i, Delim::None, 2);
  }
  if (is_punct(c)) return punct(i, prev_punct);
  return unknown(i);
}

// A comment is dropped, but a doc comment becomes `#[doc = "text"]` (`#![doc = "text"]` for an inner
// one), every token with the comment's span, the punctuation alone. The text is what lies between
// the comment's markers, with CRLF read as LF as the compiler does; a lone CR is an error there.
size_t Lexer::comment(size_t i) {
  const bool block = at(i + 1) == '*';
  const Comment c = block ? scan_block_comment(i) : scan_line_comment(i);
  if (!c.terminated) {
    fail(c.doc == DocStyle::None ? "unterminated block comment" : "unterminated block doc-comment", i, c.end);
    return src_.size();
  }
  if (c.doc == DocStyle::None) return c.end;

  const size_t lo = i + 3;
  const size_t hi = block ? c.end - 2 : c.end;
  std::string text;
  text.reserve(hi > lo ? hi - lo : 0);
  for (size_t k = lo; k < hi; ++k) {
    if (src_[k] != '\r') {
      text.push_back(src_[k]);
    } else if (at(k + 1) != '\n') {
      fail(block ? "bare CR not allowed in block doc-comment" : "bare CR not allowed in doc-comment", k, k + 1);
      return src_.size();
    }
  }
  // A line comment's CRLF ending is its line break, not part of it.
  const size_t span_hi = (!block && c.end > lo && src_[c.end - 1] == '\r') ? c.end - 1 : c.end;

  const SpanId span = add_span(i, span_hi);
  TokenStream& t = out_.tokens;
  t.push_punct('#', Spacing::Alone, span);
  if (c.doc == DocStyle::Inner) t.push_punct('!', Spacing::Alone, span);
  t.open(Delim::Bracket, span);
  t.push_ident("doc", span);
  t.push_punct('=', Spacing::Alone, span);
  t.push_literal(quote_string(text), span);
  t.close(span);
  return c.end;
}

size_t Lexer::literal(size_t i, const Scan& s) {
  if (s.fault != Fault::None) {
    fail_scan(i, s);
    return src_.size();
  }
  out_.tokens.push_literal(src_.substr(i, s.end - i), add_span(i, s.end));
  return s.end;
}

size_t Lexer::ident(size_t i, size_t end) {
  out_.tokens.push_ident(src_.substr(i, end - i), add_span(i, end));
  return end;
}

// `r#name`: an identifier whose text keeps the `r#`.
size_t Lexer::raw_ident(size_t i) {
  const size_t end = scan_ident(i + 2);
  const std::string_view name = src_.substr(i + 2, end - i - 2);
  if (!can_be_raw(name)) {
    fail("`" + std::string(name) + "` cannot be a raw identifier", i, end);
    return src_.size();
  }
  return ident(i, end);
}

// A character literal, or a lifetime: a joint `'` and the identifier after it, each with its own
// span.
size_t Lexer::apostrophe(size_t i) {
  const QuoteScan q = scan_apostrophe(i);
  const size_t end = q.scan.end;
  switch (q.kind) {
    case QuoteKind::Char:
      return literal(i, q.scan);
    case QuoteKind::DigitLifetime:
      fail("lifetimes cannot start with a number", i, end);
      return src_.size();
    case QuoteKind::RawLifetime: {
      const std::string_view name = src_.substr(i + 3, end - i - 3);
      if (!can_be_raw(name)) {
        fail("`" + std::string(name) + "` cannot be a raw lifetime", i, end);
        return src_.size();
      }
      break;
    }
    case QuoteKind::Lifetime:
      break;
  }
  out_.tokens.push_punct('\'', Spacing::Joint, add_span(i, i + 1));
  return ident(i + 1, end);
}

// One punctuation character. The compiler's rule for spacing: a punctuation token is joint when
// the next token follows it directly (no whitespace or comment between) and is punctuation too, so
// the token before it turns joint now. A lifetime, a literal or a doc comment is not punctuation.
size_t Lexer::punct(size_t i, uint32_t prev_punct) {
  if (prev_punct != kNoToken) out_.tokens.tokens[prev_punct].spacing = Spacing::Joint;
  joint_ = out_.tokens.size();
  out_.tokens.push_punct(src_[i], Spacing::Alone, add_span(i, i + 1));
  return i + 1;
}

size_t Lexer::open(size_t i, Delim d, size_t len) {
  const SpanId span = add_span(i, i + len);
  groups_.push_back(OpenGroup{d, i, len, span});
  out_.tokens.open(d, span);
  return i + len;
}

// Closes the innermost group, whose Open token's span now reaches through this closer.
size_t Lexer::close(size_t i, Delim d, size_t len) {
  const std::string closer(src_.substr(i, len));
  if (groups_.empty()) {
    fail("unexpected closing delimiter `" + closer + "`", i, i + len);
    return src_.size();
  }
  const OpenGroup g = groups_.back();
  if (g.delim != d) {
    // Blames the unclosed opener through the closer that does not fit it.
    fail("mismatched closing delimiter `" + closer + "`", g.lo, g.lo + g.len, i, i + len);
    return src_.size();
  }
  groups_.pop_back();
  out_.spans[g.span].hi = static_cast<uint32_t>(i + len);
  out_.tokens.close(add_span(i, i + len));
  return i + len;
}

size_t Lexer::unknown(size_t i) {
  fail("unknown start of token: " + shown_char(code_point(i)), i, i + char_len(i));
  return src_.size();
}

SpanId Lexer::add_span(size_t lo, size_t hi) {
  out_.spans.push_back(SourceSpan{static_cast<uint32_t>(lo), static_cast<uint32_t>(hi)});
  return static_cast<SpanId>(out_.spans.size() - 1);
}

void Lexer::fail(std::string message, size_t start_lo, size_t start_hi, size_t end_lo, size_t end_hi) {
  const SpanId start = add_span(start_lo, start_hi);
  const SpanId end = (start_lo == end_lo && start_hi == end_hi) ? start : add_span(end_lo, end_hi);
  out_.error = Diagnostic{std::move(message), start, end};
}

// The Diagnostic for a literal that a scanner could not finish, starting at `start`.
void Lexer::fail_scan(size_t start, const Scan& s) {
  switch (s.fault) {
    case Fault::None:
      return;
    case Fault::UnterminatedString:
      return fail("unterminated double quote string", start, s.end);
    case Fault::UnterminatedByteString:
      return fail("unterminated double quote byte string", start, s.end);
    case Fault::UnterminatedCString:
      return fail("unterminated C string", start, s.end);
    case Fault::UnterminatedChar:
      return fail("unterminated character literal", start, s.end);
    case Fault::UnterminatedByte:
      return fail("unterminated byte constant", start, s.end);
    case Fault::UnterminatedRawString:
      return fail("unterminated raw string", start, s.end);
    case Fault::RawStringBadStarter:
      if (s.bad >= src_.size()) return fail("unterminated raw string", start, src_.size());
      return fail("found invalid character; only `#` is allowed in raw string delimitation: " +
                      shown_char(code_point(s.bad)),
                  start, s.bad + char_len(s.bad));
    case Fault::RawStringTooManyHashes: {
      size_t hashes = 0;
      for (size_t k = start; at(k) != '"'; ++k) hashes += at(k) == '#' ? 1 : 0;
      return fail("too many `#` symbols: raw strings may be delimited by up to " + std::to_string(kMaxRawHashes) +
                      " `#` symbols, but found " + std::to_string(hashes),
                  start, s.end);
    }
    case Fault::NoDigits:
      return fail("no valid digits found for number", start, s.end);
    case Fault::EmptyExponent:
      return fail("expected at least one digit in exponent", start, s.end);
    case Fault::FloatBase: {
      const int prefix = at(start + 1);
      const char* base = prefix == 'x' ? "hexadecimal" : prefix == 'o' ? "octal" : "binary";
      return fail(std::string(base) + " float literal is not supported", start, s.end);
    }
    case Fault::InvalidDigit:
      return fail(std::string("invalid digit for a base ") + (at(start + 1) == 'b' ? "2" : "8") + " literal", s.bad,
                  s.bad + 1);
  }
}

// The same dispatch as `step` for the tokens that are literals, without building anything.
bool Lexer::is_one_literal() const {
  if (src_.empty() || src_.size() > kMaxSource || find_bad_utf8(src_).at != kNone) return false;
  const int c = at(0);
  const int c1 = at(1);
  Scan s{0, Fault::NoDigits};
  if (c == 'r' && (c1 == '"' || (c1 == '#' && ident_char_len(2, true) == 0))) {
    s = scan_raw(1);
  } else if (c == 'b' && c1 == '\'') {
    s = scan_single_quoted(2, Fault::UnterminatedByte);
  } else if ((c == 'b' || c == 'c') && c1 == '"') {
    s = scan_double_quoted(2, Fault::UnterminatedString);
  } else if ((c == 'b' || c == 'c') && c1 == 'r' && (at(2) == '"' || at(2) == '#')) {
    s = scan_raw(2);
  } else if (is_digit(c)) {
    s = scan_number(0);
  } else if (c == '\'') {
    const QuoteScan q = scan_apostrophe(0);
    if (q.kind != QuoteKind::Char) return false;
    s = q.scan;
  } else if (c == '"') {
    s = scan_double_quoted(1, Fault::UnterminatedString);
  }
  return s.fault == Fault::None && s.end == src_.size();
}

}  // namespace

bool lexes_as_one_literal(std::string_view text) {
  Lexed unused;
  return Lexer(text, LexOptions{}, unused).is_one_literal();
}

Lexed lex(std::string_view source, LexOptions options) {
  Lexed out;
  Lexer(source, options, out).run();
  return out;
}

}  // namespace tarvel
