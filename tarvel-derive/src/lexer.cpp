// Rust source text to tokens, following the compiler's lexer rule for rule. The scanners read the
// extent of one token from an offset and answer where it ends, or which fault stopped them; they
// build nothing. Those of literals and identifiers are SourceScanner's (literal.hpp), shared with
// the checks of literal text; those of comments are here. The driver (`Lexer::run` and the token
// builders it calls) turns scanned pieces into tokens and span entries, and the first fault into
// the Diagnostic.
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

#include "literal.hpp"
#include "utf8.hpp"

namespace tarvel {
namespace {

// What `at` answers past the end of the source.

// The longest source accepted: byte offsets, token indices and the text pool (where a doc comment's
// escaped text can grow to four times its length) must all fit 32 bits.
constexpr size_t kMaxSource = (size_t{1} << 30) - 1;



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

class Lexer : private SourceScanner {
 public:
  Lexer(std::string_view source, LexOptions options, Lexed& out) : SourceScanner(source), options_(options), out_(out) {}

  void run();
  // Whether the whole source is exactly one literal token, as `run` would lex it.

 private:
  // A group whose closing delimiter has not been seen: its delimiter, the opener's bytes and the
  // handle of the Open token's span, whose end is set when the group closes.
  struct OpenGroup {
    Delim delim;
    size_t lo;
    size_t len;
    SpanId span;
  };

  // ---- reading the source (valid UTF-8 once `run` has checked it): SourceScanner's, and ----

  uint32_t code_point(size_t i) const;

  // ---- scanners of what is not a literal ----

  Comment scan_line_comment(size_t i) const;
  Comment scan_block_comment(size_t i) const;

  // ---- the driver ----

  size_t step(size_t i);
  size_t comment(size_t i);
  size_t literal(size_t i, const LiteralScan& s);
  size_t ident(size_t i, size_t end);
  size_t raw_ident(size_t i);
  size_t apostrophe(size_t i);
  size_t punct(size_t i, uint32_t prev_punct);
  size_t open(size_t i, Delim d, size_t len);
  size_t close(size_t i, Delim d, size_t len);
  size_t unknown(size_t i);

  SpanId add_span(size_t lo, size_t hi);
  void fail_scan(size_t start, const LiteralScan& s);
  void fail(std::string message, size_t lo, size_t hi) { fail(std::move(message), lo, hi, lo, hi); }
  void fail(std::string message, size_t start_lo, size_t start_hi, size_t end_lo, size_t end_hi);

  LexOptions options_;
  Lexed& out_;
  std::vector<OpenGroup> groups_;
  // The punctuation token that the current position directly follows, if any: it turns joint when
  // the next token is punctuation too.
  uint32_t joint_ = kNoToken;
};

// ---------------------------------------------------------------------------------------------
// Reading the source

uint32_t Lexer::code_point(size_t i) const {
  if (i >= src_.size()) return 0;
  size_t len = 0;
  return utf8::decode_at(src_, i, len);
}

// ---------------------------------------------------------------------------------------------
// Scanners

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
  const utf8::IllFormed bad = utf8::first_ill_formed(src_);
  if (bad.at != std::string_view::npos) {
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

  if (c == 'r' && c1 == '#' && ident_char_len(i + 2, true) > 0) return raw_ident(i);
  if (const std::optional<LiteralScan> lit = scan_literal(i)) return literal(i, *lit);
  if (ident_char_len(i, true) > 0) return ident(i, scan_ident(i));
  if (c == '\'') return apostrophe(i);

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
  if (c >= 0 && is_punct_char(static_cast<char>(c))) return punct(i, prev_punct);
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

size_t Lexer::literal(size_t i, const LiteralScan& s) {
  if (s.fault != LiteralFault::None) {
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
void Lexer::fail_scan(size_t start, const LiteralScan& s) {
  switch (s.fault) {
    case LiteralFault::None:
      return;
    case LiteralFault::UnterminatedString:
      return fail("unterminated double quote string", start, s.end);
    case LiteralFault::UnterminatedByteString:
      return fail("unterminated double quote byte string", start, s.end);
    case LiteralFault::UnterminatedCString:
      return fail("unterminated C string", start, s.end);
    case LiteralFault::UnterminatedChar:
      return fail("unterminated character literal", start, s.end);
    case LiteralFault::UnterminatedByte:
      return fail("unterminated byte constant", start, s.end);
    case LiteralFault::UnterminatedRawString:
      return fail("unterminated raw string", start, s.end);
    case LiteralFault::RawStringBadStarter:
      if (s.bad >= src_.size()) return fail("unterminated raw string", start, src_.size());
      return fail("found invalid character; only `#` is allowed in raw string delimitation: " +
                      shown_char(code_point(s.bad)),
                  start, s.bad + char_len(s.bad));
    case LiteralFault::RawStringTooManyHashes: {
      size_t hashes = 0;
      for (size_t k = start; at(k) != '"'; ++k) hashes += at(k) == '#' ? 1 : 0;
      return fail("too many `#` symbols: raw strings may be delimited by up to " + std::to_string(kMaxRawHashes) +
                      " `#` symbols, but found " + std::to_string(hashes),
                  start, s.end);
    }
    case LiteralFault::NoDigits:
      return fail("no valid digits found for number", start, s.end);
    case LiteralFault::EmptyExponent:
      return fail("expected at least one digit in exponent", start, s.end);
    case LiteralFault::FloatBase: {
      const int prefix = at(start + 1);
      const char* base = prefix == 'x' ? "hexadecimal" : prefix == 'o' ? "octal" : "binary";
      return fail(std::string(base) + " float literal is not supported", start, s.end);
    }
    case LiteralFault::InvalidDigit:
      return fail(std::string("invalid digit for a base ") + (at(start + 1) == 'b' ? "2" : "8") + " literal", s.bad,
                  s.bad + 1);
  }
}

}  // namespace


Lexed lex(std::string_view source, LexOptions options) {
  Lexed out;
  Lexer(source, options, out).run();
  return out;
}

}  // namespace tarvel
