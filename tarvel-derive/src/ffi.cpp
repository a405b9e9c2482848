// The C ABI entry of the engine. This is the one place that catches exceptions: whatever goes wrong
// inside (a broken input buffer, running out of memory, an exception nobody expected) becomes a
// compile error at the derive's call site, so the compiler never sees an unwinding or an abort.
#include "ffi.hpp"

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lexer.hpp"
#include "lib.hpp"
#include "token.hpp"

using tarvel::Delim;
using tarvel::kCallSite;
using tarvel::kNoToken;
using tarvel::Spacing;
using tarvel::Token;
using tarvel::TokenKind;
using tarvel::TokenStream;

// The bridge mirrors these layouts field by field; any change here must change it too.
static_assert(offsetof(Token, kind) == 0);
static_assert(offsetof(Token, delim) == 1);
static_assert(offsetof(Token, spacing) == 2);
static_assert(offsetof(Token, flags) == 3);
static_assert(offsetof(Token, text_off) == 4);
static_assert(offsetof(Token, text_len) == 8);
static_assert(offsetof(Token, span) == 12);
static_assert(offsetof(Token, match) == 16);
static_assert(sizeof(TokenKind) == 1 && sizeof(Delim) == 1 && sizeof(Spacing) == 1);

static_assert(sizeof(size_t) == sizeof(void*), "the bridge passes lengths as pointer-sized integers");
static_assert(offsetof(TarvelInput, tokens) == 0);
static_assert(offsetof(TarvelInput, token_count) == sizeof(void*));
static_assert(offsetof(TarvelInput, text) == 2 * sizeof(void*));
static_assert(offsetof(TarvelInput, text_len) == 3 * sizeof(void*));
static_assert(sizeof(TarvelInput) == 4 * sizeof(void*));
static_assert(offsetof(TarvelOutput, tokens) == 0);
static_assert(offsetof(TarvelOutput, token_count) == sizeof(void*));
static_assert(offsetof(TarvelOutput, text) == 2 * sizeof(void*));
static_assert(offsetof(TarvelOutput, text_len) == 3 * sizeof(void*));
static_assert(offsetof(TarvelOutput, owner) == 4 * sizeof(void*));
static_assert(sizeof(TarvelOutput) == 5 * sizeof(void*));

namespace {

// Answers that need no allocation: `::core::compile_error!{"..."}` at the call site, as static
// tokens over static text, with the nonzero status that tarvel_derive returns with them. The text is
// the invocation's characters with the literal last; every token points at its own characters.
struct StaticAnswer {
  std::array<Token, 10> tokens;
  std::string_view text;
  int32_t status;
};

constexpr std::string_view kErrorPrefix = "::core::compile_error!";

constexpr Token static_token(TokenKind kind, uint32_t off, uint32_t len, Spacing spacing = Spacing::Alone,
                             Delim delim = Delim::Paren, uint32_t match = kNoToken) {
  return Token{kind, delim, spacing, 0, off, len, kCallSite, match};
}

// `text` must be the prefix above followed by one string literal.
constexpr StaticAnswer static_answer(std::string_view text, int32_t status) {
  const auto lit_off = static_cast<uint32_t>(kErrorPrefix.size());
  const auto lit_len = static_cast<uint32_t>(text.size() - kErrorPrefix.size());
  return StaticAnswer{
      {
          static_token(TokenKind::Punct, 0, 1, Spacing::Joint),
          static_token(TokenKind::Punct, 1, 1),
          static_token(TokenKind::Ident, 2, 4),
          static_token(TokenKind::Punct, 6, 1, Spacing::Joint),
          static_token(TokenKind::Punct, 7, 1),
          static_token(TokenKind::Ident, 8, 13),
          static_token(TokenKind::Punct, 21, 1),
          static_token(TokenKind::Open, lit_off, 0, Spacing::Alone, Delim::Brace, 9),
          static_token(TokenKind::Literal, lit_off, lit_len),
          static_token(TokenKind::Close, static_cast<uint32_t>(text.size()), 0, Spacing::Alone, Delim::Brace, 7),
      },
      text,
      status,
  };
}

constexpr bool is_static_error_text(std::string_view text) {
  return text.size() > kErrorPrefix.size() + 2 && text.substr(0, kErrorPrefix.size()) == kErrorPrefix &&
         text[kErrorPrefix.size()] == '"' && text.back() == '"';
}

constexpr std::string_view kBadArgumentText =
    "::core::compile_error!\"tarvel-derive: internal error: the derive engine was given a malformed "
    "token buffer\"";
constexpr std::string_view kOutOfMemoryText =
    "::core::compile_error!\"tarvel-derive: internal error: the derive engine ran out of memory\"";
constexpr std::string_view kUnexpectedExceptionText =
    "::core::compile_error!\"tarvel-derive: internal error: unexpected exception in the derive engine\"";
static_assert(is_static_error_text(kBadArgumentText));
static_assert(is_static_error_text(kOutOfMemoryText));
static_assert(is_static_error_text(kUnexpectedExceptionText));

constexpr std::string_view kUnrebuildableText =
    "::core::compile_error!\"tarvel-derive: internal error: the derive engine's answer cannot be rebuilt as "
    "tokens\"";
constexpr std::string_view kBadTemplateText =
    "::core::compile_error!\"tarvel-derive: internal error: the derive engine met a malformed template\"";
static_assert(is_static_error_text(kUnrebuildableText));
static_assert(is_static_error_text(kBadTemplateText));

constexpr StaticAnswer kBadArgument = static_answer(kBadArgumentText, 1);
constexpr StaticAnswer kUnrebuildable = static_answer(kUnrebuildableText, 4);
constexpr StaticAnswer kBadTemplate = static_answer(kBadTemplateText, 5);
// Only reachable where exceptions are enabled.
[[maybe_unused]] constexpr StaticAnswer kOutOfMemory = static_answer(kOutOfMemoryText, 2);
[[maybe_unused]] constexpr StaticAnswer kUnexpectedException = static_answer(kUnexpectedExceptionText, 3);

int32_t answer_static(TarvelOutput& out, const StaticAnswer& answer) noexcept {
  out.tokens = answer.tokens.data();
  out.token_count = answer.tokens.size();
  out.text = answer.text.data();
  out.text_len = answer.text.size();
  out.owner = nullptr;
  return answer.status;
}

// Copies the bridge's buffer into a stream, pairing every group anew as the builder does: a stray
// closer is dropped and a group left open is closed at the end. The text goes over in one piece and
// the tokens keep their text offsets into it. Returns false for a buffer no bridge should send: null
// pointers with nonzero lengths, more tokens or text than 32-bit indices reach, text ranges outside
// the text, a token kind, delimiter or spacing that does not exist, empty identifier or literal
// text, punctuation that is not one character.
//
// A token that the bridge marks reusable and whose span handle is its index keeps the mark, so
// that the answer can name it; when the builder had to pair groups differently from the buffer,
// indices no longer agree and no token keeps it.
bool read_input(const TarvelInput& in, TokenStream& out) {
  if (in.token_count > 0 && in.tokens == nullptr) return false;
  if (in.text_len > 0 && in.text == nullptr) return false;
  if (in.token_count >= kNoToken || in.text_len >= kNoToken) return false;
  const size_t text_size = in.text_len;
  if (text_size > 0) out.text.assign(in.text, text_size);
  out.tokens.reserve(in.token_count);
  bool repaired = false;
  for (size_t i = 0; i < in.token_count; ++i) {
    const Token& t = in.tokens[i];
    switch (t.kind) {
      case TokenKind::Ident:
      case TokenKind::Punct:
      case TokenKind::Literal: {
        if (t.text_off > text_size || t.text_len > text_size - t.text_off || t.text_len == 0) return false;
        Token copy = t;
        copy.delim = Delim::Paren;
        copy.flags = 0;
        copy.match = kNoToken;
        if (t.kind == TokenKind::Punct) {
          if (t.text_len != 1 || (t.spacing != Spacing::Alone && t.spacing != Spacing::Joint)) return false;
        } else {
          copy.spacing = Spacing::Alone;
        }
        out.tokens.push_back(copy);
        break;
      }
      case TokenKind::Open:
        if (t.delim != Delim::Paren && t.delim != Delim::Bracket && t.delim != Delim::Brace &&
            t.delim != Delim::None) {
          return false;
        }
        out.open(t.delim, t.span);
        break;
      case TokenKind::Close:
        if (out.open_depth() == 0 || out.tokens[out.innermost_open()].delim != t.delim) repaired = true;
        out.close(t.span);
        break;
      default:
        return false;
    }
    if (!repaired && (t.flags & tarvel::kReusable) != 0 && t.span == i) out.tokens.back().flags = tarvel::kReusable;
  }
  if (out.open_depth() != 0) repaired = true;
  out.close_all();
  if (repaired) {
    for (Token& t : out.tokens) t.flags = 0;
  }
  return true;
}

// ---- the answer's rules (see TarvelOutput) ----

// Decodes the UTF-8 character at s[i] into *c and answers its length, or 0 when the bytes there are
// not well-formed UTF-8.
size_t decode_utf8(std::string_view s, size_t i, char32_t* c) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    *c = b;
    return 1;
  }
  size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2, cp = b & 0x1F, min = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3, cp = b & 0x0F, min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() - i < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cb & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *c = cp;
  return len;
}


// A token's first four bytes read as one little- or big-endian word: kind, delimiter, spacing and
// flags. kHeadMask keeps all but the low bit of the spacing and the kind; a template identifier,
// punctuation or literal (delimiter Paren, spacing Alone or Joint, flags exactly kChecked) is then
// kCheckedLeafHead, its kind told apart from groups after.
constexpr uint32_t head_word(uint8_t kind, uint8_t delim, uint8_t spacing, uint8_t flags) {
  const uint8_t bytes[4] = {kind, delim, spacing, flags};
  return std::endian::native == std::endian::little
             ? bytes[0] | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24
             : bytes[3] | uint32_t{bytes[2]} << 8 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[0]} << 24;
}
constexpr uint32_t kHeadMask = head_word(0x00, 0xFF, 0xFE, 0xFF);
constexpr uint32_t kCheckedLeafHead = head_word(0, 0, 0, tarvel::kChecked);

// Checks an answer against the input it was made from, and writes the tokens the bridge gets.
class AnswerCheck {
 public:
  AnswerCheck(const TarvelInput& in, const TokenStream& answer) : in_(in), answer_(answer) {}

  // Writes the answer for the bridge to out[0, count) and answers count, or kNoToken when some
  // token breaks the rules. `out` may be the answer's own tokens: token i is read before out[i] is
  // written, and a result never holds more tokens than the answer, so each write lands on a token
  // already read. Raw pointers: this runs over every answer, in builds without optimisation too.
  uint32_t build(Token* out) {
    const Token* a = answer_.tokens.data();
    const char* text = answer_.text.data();
    const size_t text_size = answer_.text.size();
    const uint32_t n = answer_.size();
    uint32_t count = 0;
    // Per open group: its Open's index in the answer, the index of the Close it names, its
    // delimiter, and its index in the result. Kept here, since `out` may overwrite the Open.
    struct OpenGroup {
      uint32_t opener;
      uint32_t close;
      Delim delim;
      uint32_t at;
    };
    // A stack kept by hand, on the stack while it is shallow: at -O0 and -Og every call into
    // std::vector costs a call, and making one costs an allocation.
    std::array<OpenGroup, 32> shallow;
    std::vector<OpenGroup> deep;
    OpenGroup* stack = shallow.data();
    size_t room = shallow.size();
    size_t depth = 0;
    for (uint32_t i = 0; i < n;) {
      // A run of template tokens, the bulk of most answers: the text of identifiers and literals
      // was checked when their template was read, so only where it lies is left to check, and for
      // groups that they pair up. A token's first four bytes (kind, delimiter, spacing, flags) are
      // told at once, and tokens go over by memcpy: at -Og a struct copy goes field by field.
      const Token* r = a + i;
      Token* q = out + count;
      for (const Token* end = a + n; r != end; ++r, ++q) {
        if (static_cast<size_t>(r->text_off) + r->text_len > text_size) return kNoToken;
        uint32_t head;
        std::memcpy(&head, r, sizeof head);
        if ((head & kHeadMask) == kCheckedLeafHead && r->kind <= TokenKind::Literal) {
          // An identifier, punctuation or literal, delimiter Paren, spacing Alone or Joint.
          std::memcpy(q, r, sizeof(Token));
          q->flags = 0;
          continue;
        }
        if (r->flags != tarvel::kChecked) break;
        const auto at_i = static_cast<uint32_t>(r - a);
        const auto at_count = static_cast<uint32_t>(q - out);
        uint32_t match = r->match;
        if (r->kind == TokenKind::Open) {
          if (r->delim > Delim::None || match <= at_i || match >= n) break;
          if (depth == room) {
            if (deep.empty()) deep.assign(shallow.begin(), shallow.end());
            deep.resize(2 * depth);
            stack = deep.data();
            room = deep.size();
          }
          stack[depth++] = OpenGroup{at_i, match, r->delim, at_count};
        } else if (r->kind == TokenKind::Close) {
          // It closes the innermost open group, and the two name each other.
          if (depth == 0) return kNoToken;
          const OpenGroup& g = stack[depth - 1];
          if (match != g.opener || g.close != at_i || g.delim != r->delim) return kNoToken;
          out[g.at].match = at_count;
          match = g.at;
          --depth;
        } else {
          break;
        }
        std::memcpy(q, r, sizeof(Token));
        q->flags = 0;
        q->match = match;
      }
      i = static_cast<uint32_t>(r - a);
      count = static_cast<uint32_t>(q - out);
      if (i == n) break;
      const Token& t = a[i];
      if (static_cast<uint8_t>(t.delim) > static_cast<uint8_t>(Delim::None)) return kNoToken;
      if (static_cast<size_t>(t.text_off) + t.text_len > text_size) return kNoToken;
      if ((t.flags & tarvel::kReusable) != 0 && is_input_copy(i)) {
        const uint32_t end = t.kind == TokenKind::Open ? t.match : i;
        if (end == i || is_whole_group_copy(i)) {
          Token tree = t;
          tree.kind = static_cast<TokenKind>(TARVEL_KIND_INPUT_TREE);
          tree.flags = 0;
          tree.text_off = 0;
          tree.text_len = 0;
          tree.match = kNoToken;
          out[count++] = tree;
          i = end + 1;
          continue;
        }
      }
      // Template tokens were checked when their template was read.
      const bool checked = (t.flags & tarvel::kChecked) != 0;
      // The Close's index in the result names its Open's there.
      uint32_t match = t.match;
      switch (t.kind) {
        case TokenKind::Ident:
          if (t.text_len == 0) return kNoToken;
          if (!checked && !is_new_ident(std::string_view(text + t.text_off, t.text_len))) return kNoToken;
          break;
        case TokenKind::Punct:
          if (t.text_len != 1) return kNoToken;
          if (!tarvel::is_punct_char(text[t.text_off]) && text[t.text_off] != '\'') return kNoToken;
          if (t.spacing != Spacing::Alone && t.spacing != Spacing::Joint) return kNoToken;
          break;
        case TokenKind::Literal:
          if (t.text_len == 0) return kNoToken;
          if (!checked && !tarvel::is_literal_text(std::string_view(text + t.text_off, t.text_len))) return kNoToken;
          break;
        case TokenKind::Open:
          if (t.match <= i || t.match >= n) return kNoToken;
          if (depth == room) {
            if (deep.empty()) deep.assign(shallow.begin(), shallow.end());
            deep.resize(2 * depth);
            stack = deep.data();
            room = deep.size();
          }
          stack[depth++] = OpenGroup{i, t.match, t.delim, count};
          break;
        case TokenKind::Close: {
          // It closes the innermost open group, and the two name each other.
          if (depth == 0) return kNoToken;
          const OpenGroup& g = stack[depth - 1];
          if (t.match != g.opener || g.close != i || g.delim != t.delim) return kNoToken;
          out[g.at].match = count;
          match = g.at;
          --depth;
          break;
        }
        default:
          return kNoToken;
      }
      // Until a tree replaces a run of tokens, each token stays where it is.
      if (count != i) out[count] = t;
      out[count].flags = 0;
      out[count].match = match;
      ++count;
      ++i;
    }
    if (depth != 0) return kNoToken;
    return count;
  }

  // Whether answer token i is marked as a copy of the input token under its span handle, and is one.
  bool is_input_copy(uint32_t i) const {
    const Token& t = answer_[i];
    if ((t.flags & tarvel::kReusable) == 0 || t.span >= in_.token_count) return false;
    if (static_cast<size_t>(t.text_off) + t.text_len > answer_.text.size()) return false;
    const Token& src = in_.tokens[t.span];
    if (src.kind != t.kind || src.delim != t.delim || src.spacing != t.spacing || src.text_len != t.text_len) {
      return false;
    }
    return t.text_len == 0 || std::memcmp(in_.text + src.text_off, answer_.text.data() + t.text_off, t.text_len) == 0;
  }

  // Whether the group that opens at answer token i is a copy of the input's group under its span
  // handle: every token a copy of the input token at the same distance from the opener. The answer
  // nests as a group that closes exactly at the answer's closer, so it is the input's whole group.
  bool is_whole_group_copy(uint32_t i) const {
    const uint32_t first = answer_[i].span;
    const uint32_t end = answer_[i].match;
    if (end <= i || end >= answer_.size() || static_cast<size_t>(first) + (end - i) >= in_.token_count) return false;
    // A group of another length is no copy; telling so from the input's match index keeps the walk
    // below to groups that are copies, so that nested groups copied in part cost no more than once.
    if (in_.tokens[first].match != first + (end - i)) return false;
    // The copied kinds nest as a group that closes at `end` and not before.
    size_t depth = 1;
    for (uint32_t k = i + 1; k <= end; ++k) {
      if (answer_[k].span != first + (k - i) || !is_input_copy(k)) return false;
      if (answer_[k].kind == TokenKind::Open) ++depth;
      if (answer_[k].kind == TokenKind::Close && --depth == 0 && k != end) return false;
    }
    return depth == 0;
  }

  // An identifier that the engine made: `r#` and a name that may be raw, or a name; a name is an
  // ASCII letter or `_`, or a character that starts an identifier of the input, followed by ASCII
  // letters, digits and `_` and characters that occur in identifiers of the input. The compiler has
  // accepted those characters where the input has them, whatever its Unicode version.
  bool is_new_ident(std::string_view word) {
    if (tarvel::is_plain_identifier(word)) return true;
    std::string_view name = word;
    if (word.substr(0, 2) == "r#") {
      name = word.substr(2);
      if (!tarvel::can_be_raw(name)) return false;
    }
    if (name.empty()) return false;
    for (size_t k = 0; k < name.size();) {
      char32_t c = 0;
      const size_t len = decode_utf8(name, k, &c);
      if (len == 0) return false;
      const bool ok = c < 0x80 ? (k == 0 ? tarvel::is_ascii_ident_start(static_cast<int>(c)) : tarvel::is_ascii_ident_continue(static_cast<int>(c)))
                               : input_has(k == 0 ? input_starts() : input_chars(), c);
      if (!ok) return false;
      k += len;
    }
    return true;
  }

 private:
  // Whether the sorted `set` holds `c`: a binary search.
  static bool input_has(const std::vector<char32_t>& set, char32_t c) {
    size_t lo = 0;
    size_t hi = set.size();
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (set[mid] < c) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo < set.size() && set[lo] == c;
  }
  const std::vector<char32_t>& input_starts() {
    collect_input_chars();
    return starts_;
  }
  const std::vector<char32_t>& input_chars() {
    collect_input_chars();
    return chars_;
  }

  // The non-ASCII characters of the input's identifiers (without `r#`): those that start one, and
  // all of them. Collected only for an answer with a non-ASCII identifier of its own.
  void collect_input_chars() {
    if (collected_) return;
    collected_ = true;
    for (size_t i = 0; i < in_.token_count; ++i) {
      const Token& t = in_.tokens[i];
      if (t.kind != TokenKind::Ident) continue;
      std::string_view name(in_.text + t.text_off, t.text_len);
      if (name.substr(0, 2) == "r#") name = name.substr(2);
      for (size_t k = 0; k < name.size();) {
        char32_t c = 0;
        const size_t len = decode_utf8(name, k, &c);
        if (len == 0) break;
        if (c >= 0x80) {
          if (k == 0) starts_.push_back(c);
          chars_.push_back(c);
        }
        k += len;
      }
    }
    sort_unique(starts_);
    sort_unique(chars_);
  }

  // Sorts `v` and drops repeats. A heapsort, n log n whatever the input, written out because
  // <algorithm> alone costs this source a sixth of its compile time.
  static void sort_unique(std::vector<char32_t>& v) {
    const size_t n = v.size();
    auto sift_down = [&v](size_t root, size_t end) {
      for (size_t child = 2 * root + 1; child < end; child = 2 * root + 1) {
        if (child + 1 < end && v[child] < v[child + 1]) ++child;
        if (!(v[root] < v[child])) return;
        std::swap(v[root], v[child]);
        root = child;
      }
    };
    for (size_t i = n / 2; i-- > 0;) sift_down(i, n);
    for (size_t end = n; end > 1; --end) {
      std::swap(v[0], v[end - 1]);
      sift_down(0, end - 1);
    }
    size_t kept = 0;
    for (size_t i = 0; i < n; ++i) {
      if (kept == 0 || v[kept - 1] != v[i]) v[kept++] = v[i];
    }
    v.resize(kept);
  }

  const TarvelInput& in_;
  const TokenStream& answer_;
  bool collected_ = false;
  std::vector<char32_t> starts_;
  std::vector<char32_t> chars_;
};

// The storage behind an answer.
struct OwnedAnswer {
  std::vector<Token> tokens;
  std::string text;
};

int32_t run(uint32_t which, const TarvelInput* input, TarvelOutput& output) {
  if (input == nullptr || (which != TARVEL_DERIVE_TOSQL && which != TARVEL_DERIVE_FROMSQL)) {
    return answer_static(output, kBadArgument);
  }
  TokenStream item;
  if (!read_input(*input, item)) return answer_static(output, kBadArgument);
  const uint64_t faults = tarvel::template_faults();
  tarvel::Expected<TokenStream> expansion = tarvel::expand(
      which == TARVEL_DERIVE_TOSQL ? tarvel::Derive::ToSql : tarvel::Derive::FromSql, std::move(item));
  if (tarvel::template_faults() != faults) return answer_static(output, kBadTemplate);
  // A refused input is answered with its compile error, rendered here and nowhere else.
  TokenStream answer = expansion ? std::move(*expansion) : tarvel::render(expansion.error());
  // The bridge's tokens are written over the answer's own, which then back the output.
  const uint32_t count = AnswerCheck(*input, answer).build(answer.tokens.data());
  if (count == kNoToken) return answer_static(output, kUnrebuildable);
  answer.tokens.resize(count);
  auto* owned = new OwnedAnswer{std::move(answer.tokens), std::move(answer.text)};
  output.tokens = owned->tokens.data();
  output.token_count = owned->tokens.size();
  output.text = owned->text.data();
  output.text_len = owned->text.size();
  output.owner = owned;
  return 0;
}

}  // namespace

extern "C" int32_t tarvel_derive(uint32_t which, const TarvelInput* input, TarvelOutput* output) noexcept {
  if (output == nullptr) return kBadArgument.status;
#if defined(__cpp_exceptions)
  try {
    return run(which, input, *output);
  } catch (const std::bad_alloc&) {
    return answer_static(*output, kOutOfMemory);
  } catch (...) {
    return answer_static(*output, kUnexpectedException);
  }
#else
  return run(which, input, *output);
#endif
}

extern "C" void tarvel_free(TarvelOutput* output) noexcept {
  if (output == nullptr) return;
  // The destructor releases memory only; it does not throw.
  delete static_cast<OwnedAnswer*>(output->owner);
  output->tokens = nullptr;
  output->token_count = 0;
  output->text = nullptr;
  output->text_len = 0;
  output->owner = nullptr;
}

namespace tarvel {

std::vector<Token> bridge_buffer(const TokenStream& s) {
  std::vector<Token> tokens = s.tokens;
  for (uint32_t i = 0; i < tokens.size(); ++i) {
    tokens[i].span = i;
    tokens[i].flags = kReusable;
  }
  return tokens;
}

bool answer_for_bridge(const TarvelInput& input, const TokenStream& answer, std::vector<Token>& out) {
  out = answer.tokens;
  const uint32_t count = AnswerCheck(input, answer).build(out.data());
  if (count == kNoToken) return false;
  out.resize(count);
  return true;
}

bool is_answer_identifier(std::string_view word, const TarvelInput& input) {
  static const TokenStream kNoAnswer;
  return AnswerCheck(input, kNoAnswer).is_new_ident(word);
}

size_t first_unusable(const TarvelOutput& out, size_t input_tokens) {
  if (out.token_count > 0 && out.tokens == nullptr) return 0;
  std::vector<size_t> open;
  for (size_t i = 0; i < out.token_count; ++i) {
    const Token& t = out.tokens[i];
    if (static_cast<uint8_t>(t.kind) == TARVEL_KIND_INPUT_TREE) {
      if (t.span >= input_tokens) return i;
      continue;
    }
    if (t.text_off > out.text_len || t.text_len > out.text_len - t.text_off) return i;
    if (t.text_len > 0 && out.text == nullptr) return i;
    switch (t.kind) {
      case TokenKind::Ident:
      case TokenKind::Literal:
        if (t.text_len == 0) return i;
        break;
      case TokenKind::Punct:
        if (t.text_len != 1 || (t.spacing != Spacing::Alone && t.spacing != Spacing::Joint)) return i;
        break;
      case TokenKind::Open:
        if (static_cast<uint8_t>(t.delim) > static_cast<uint8_t>(Delim::None)) return i;
        open.push_back(i);
        break;
      case TokenKind::Close:
        if (open.empty() || t.match != open.back() || out.tokens[open.back()].match != i ||
            t.delim != out.tokens[open.back()].delim) {
          return i;
        }
        open.pop_back();
        break;
      default:
        return i;
    }
  }
  return open.empty() ? out.token_count : open.back();
}

}  // namespace tarvel
