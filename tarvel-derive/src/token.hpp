// The engine's token model: one flat vector of tokens mirroring the compiler's token trees,
// plus the template builder that generators use to emit code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel {

// Index into the bridge's table of compiler spans. The engine never interprets a span; it only
// copies handles from input tokens to output tokens.
using SpanId = uint32_t;

// The handle that stands for the derive's call-site span.
inline constexpr SpanId kCallSite = 0xFFFFFFFFu;

// "No token" in fields that hold an optional token index.
inline constexpr uint32_t kNoToken = 0xFFFFFFFFu;

enum class TokenKind : uint8_t { Ident = 0, Punct = 1, Literal = 2, Open = 3, Close = 4 };

// A group's delimiter; None is the invisible delimiter of pasted macro fragments.
enum class Delim : uint8_t { Paren = 0, Bracket = 1, Brace = 2, None = 3 };

// Joint: the punctuation character is immediately followed by another one that it combines with.
enum class Spacing : uint8_t { Alone = 0, Joint = 1 };

// Bits of Token::flags.
// kReusable: the token is an unchanged copy of the derive input's token whose index is the token's
// span handle, so the bridge can give back the compiler's own token tree for it (a whole group
// when the token opens one). The ABI entry sets it on input tokens that the bridge marks reusable;
// copying a token keeps it, and every builder that makes a token leaves it clear.
inline constexpr uint8_t kReusable = 1;
// kChecked: the token's text was checked, when its template was read, to be valid as it stands
// for its kind (see is_plain_identifier and is_literal_text).
inline constexpr uint8_t kChecked = 2;

// The characters that are Rust punctuation tokens of their own (`'` aside, which the lexer and the
// template reader take as a lifetime's apostrophe, and the answer check accepts as punctuation), as
// a table indexed by the character, so that asking costs one load in builds without optimisation too.
inline constexpr std::array<bool, 256> kPunctChars = [] {
  std::array<bool, 256> table{};
  for (const char c : std::string_view("=<>!~+-*/%^&|@.,;:#$?")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();
inline bool is_punct_char(char c) { return kPunctChars[static_cast<unsigned char>(c)]; }

// Whether `c` may begin an ASCII identifier (a letter or `_`), and whether it may stand after the
// first character (a letter, a digit or `_`).
inline constexpr bool is_ascii_ident_start(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
inline constexpr bool is_ascii_ident_continue(int c) { return is_ascii_ident_start(c) || (c >= '0' && c <= '9'); }

// The same two questions as a table indexed by the byte: kIdentStart and kIdentContinue bits. Loops
// over every character of a name read it, since a lookup costs one load in builds without
// optimisation, where each call to the predicates above stays a call.
inline constexpr uint8_t kIdentStart = 1;
inline constexpr uint8_t kIdentContinue = 2;
inline constexpr std::array<uint8_t, 256> kIdentChars = [] {
  std::array<uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] = static_cast<uint8_t>((is_ascii_ident_start(c) ? kIdentStart : 0) |
                                    (is_ascii_ident_continue(c) ? kIdentContinue : 0));
  }
  return table;
}();

// Whether `r#` can make `name` a raw identifier or lifetime: every name but `_`, `crate`, `self`,
// `Self` and `super`.
inline bool can_be_raw(std::string_view name) {
  return !(name == "_" || name == "crate" || name == "self" || name == "Self" || name == "super");
}

// One token. The layout is shared with the bridge (see ffi.hpp) and pinned below.
// - Ident: text is the identifier as printed, with `r#` kept for a raw identifier.
// - Punct: text is the single punctuation character.
// - Literal: text is the literal's source text exactly as the compiler prints it.
// - Open: a group's opening delimiter; span is the whole group's span; match is its Close.
// - Close: the closing delimiter; span is the closing delimiter's span; match is its Open.
struct Token {
  TokenKind kind;
  Delim delim;
  Spacing spacing;
  uint8_t flags;
  uint32_t text_off;
  uint32_t text_len;
  SpanId span;
  uint32_t match;
};
static_assert(sizeof(Token) == 20, "Token crosses the C ABI; its size is fixed");
static_assert(alignof(Token) == 4, "Token crosses the C ABI; its alignment is fixed");

// A half-open range [begin, end) of token indices in one stream.
struct Range {
  uint32_t begin = 0;
  uint32_t end = 0;
  bool empty() const { return begin >= end; }
  uint32_t size() const { return empty() ? 0 : end - begin; }
};

// A flat token stream: tokens plus the text pool that their text offsets point into.
// Builders keep the stream well formed: every Open gets a Close, and match indices pair them.
class TokenStream {
 public:
  std::vector<Token> tokens;
  std::string text;

  uint32_t size() const { return static_cast<uint32_t>(tokens.size()); }
  bool empty() const { return tokens.empty(); }
  const Token& operator[](uint32_t i) const { return tokens[i]; }

  // The token's text (empty for Open and Close), cut to the pool.
  std::string_view text_of(uint32_t i) const {
    const Token& t = tokens[i];
    if (t.text_off >= text.size()) return std::string_view();
    const size_t room = text.size() - t.text_off;
    return std::string_view(text.data() + t.text_off, t.text_len < room ? t.text_len : room);
  }

  // Whether token i exists and is the identifier `word` (exact text; a raw `r#word` does not match).
  // Defined here and told by length first: the parser asks this for every keyword it knows.
  bool is_ident(uint32_t i, std::string_view word) const {
    if (i >= tokens.size()) return false;
    const Token& t = tokens[i];
    return t.kind == TokenKind::Ident && t.text_len == word.size() && text_of(i) == word;
  }
  // Whether token i exists and is an identifier.
  bool is_ident(uint32_t i) const { return i < tokens.size() && tokens[i].kind == TokenKind::Ident; }
  // Whether token i exists and is the punctuation character c.
  bool is_punct(uint32_t i, char c) const {
    if (i >= tokens.size()) return false;
    const Token& t = tokens[i];
    return t.kind == TokenKind::Punct && t.text_len == 1 && t.text_off < text.size() && text[t.text_off] == c;
  }
  // Whether token i exists and opens a group (of the given delimiter, if one is given).
  bool is_open(uint32_t i) const;
  bool is_open(uint32_t i, Delim d) const;
  // Whether token i exists and is a literal.
  bool is_literal(uint32_t i) const;
  // Whether token i exists and is a lifetime's apostrophe followed by an identifier.
  bool is_lifetime(uint32_t i) const;

  // The index just past token i, stepping over a whole group when i opens one.
  uint32_t next(uint32_t i) const;

  // Appends an identifier (text as printed, `r#` kept for raw identifiers).
  void push_ident(std::string_view word, SpanId span = kCallSite);
  // Appends one punctuation character.
  void push_punct(char c, Spacing spacing = Spacing::Alone, SpanId span = kCallSite);
  // Appends a literal given by its source text.
  void push_literal(std::string_view source, SpanId span = kCallSite);
  // Opens a group; `span` is the whole group's span.
  void open(Delim d, SpanId span = kCallSite);
  // Closes the innermost open group; does nothing when no group is open.
  void close(SpanId span = kCallSite);
  // Closes every group still open (call once the stream is complete).
  void close_all();
  // How many groups are open, and the index of the innermost one's Open (when one is).
  size_t open_depth() const { return open_groups_.size(); }
  uint32_t innermost_open() const { return open_groups_.empty() ? kNoToken : open_groups_.back(); }

  // Appends a copy of tokens [r.begin, r.end) of `src`. A group is copied whole when its opening
  // token is in the range; a stray closing token is dropped, so the result stays well formed.
  void append(const TokenStream& src, Range r);
  void append(const TokenStream& src) { append(src, Range{0, src.size()}); }

  // Appends the tokens [first, first + count) of a template that `emit` replays: their text
  // offsets moved by `text_base` (where the template's text starts in the pool), and groups paired.
  // groups[0, group_count) are the indices in the run of its Open and Close tokens, in order; one
  // whose `match` is not kNoToken is paired within the run, with its partner's index in the run
  // there. The others are opened and closed as by open() and close(): a closer that does not close
  // the innermost open group is refused, the tokens from it on are left off and the answer is false.
  bool append_template_run(const Token* first, size_t count, uint32_t text_base, const uint32_t* groups,
                           size_t group_count);

  // Makes room for `token_count` tokens and `text_size` bytes of text in all.
  void reserve(size_t token_count, size_t text_size) {
    tokens.reserve(token_count);
    text.reserve(text_size);
  }

 private:
  std::vector<uint32_t> open_groups_;
};

// The index of the first token that breaks the shape of a stream, or kNoToken when it has none:
// token text lies inside the pool, kinds and delimiters are known, identifiers and literals have
// text, punctuation is one character, and every group is paired with a closer of its delimiter
// that closes the innermost open group (match indices pointing at each other). An unclosed group
// reports its opener.
uint32_t first_malformed(const TokenStream& s);

// Whether `word` is an identifier the compiler takes as it is, made of ASCII characters only: a
// letter or `_` and then letters, digits and `_`, with `r#` in front only of a name that may be raw
// (not `_`, `crate`, `self`, `Self` or `super`).
bool is_plain_identifier(std::string_view word);

// Whether `text` is exactly one literal token, any suffix ASCII only.
bool is_literal_text(std::string_view text);

// A piece of token stream that a template splices in: a range of some stream.
struct Splice {
  const TokenStream* src;
  Range range;
  // The whole stream.
  static Splice all(const TokenStream& s) { return Splice{&s, Range{0, s.size()}}; }
  // One token (a whole group when it opens one).
  static Splice token(const TokenStream& s, uint32_t i) { return Splice{&s, Range{i, s.next(i)}}; }
  static Splice of(const TokenStream& s, Range r) { return Splice{&s, r}; }
};

// Appends the tokens of template text `tpl` to `out`, all with the call-site span. Each template
// is read once, the first time it is emitted, and replayed from then on (templates are told apart by
// the address and contents of their text).
// - identifiers, keywords and `_` become identifiers; `'a` becomes a joint apostrophe and `a`;
// - numbers (with any suffix, such as `3usize`) and "double-quoted strings" become literals;
// - (), [] and {} open and close groups, which may span several emit calls on the same stream;
// - punctuation is read by longest match against Rust's multi-character operators (`::`, `->`,
//   `=>`, `==`, `!=`, `..`, `>>`, ...): every character of an operator but its last is joint;
//   a lone character is alone;
// - `r#name` is a raw identifier; `«` and `»` open and close an invisible group;
// - `$0` to `$9` splice args[0] to args[9] unchanged, with their own spans.
// Template text is the engine's own (never user input). A malformed template (a character that is
// none of the above, an unterminated string, a splice index without an argument, a closer that does
// not close the stream's innermost open group or closes none) appends nothing from the offending
// piece on and counts one template fault: the ABI entry then answers an internal error instead of
// the expansion, and the engine's tests fail.
void emit(TokenStream& out, std::string_view tpl, std::initializer_list<Splice> args = {});

// How many template faults `emit` has counted on the calling thread.
uint64_t template_faults();

// Appends a string literal whose value is `value`.
void push_str_literal(TokenStream& out, std::string_view value, SpanId span = kCallSite);

// Appends an integer literal with the `usize` suffix, such as `3usize`.
void push_usize_literal(TokenStream& out, uint64_t n, SpanId span = kCallSite);

// Prints a stream the way the compiler displays one: tokens separated by one blank, no blank
// after a joint punctuation character, groups as their delimiters around their contents, an
// invisible group as its contents alone. Used by the expander CLI and by tests.
std::string to_string(const TokenStream& s);

}  // namespace tarvel
