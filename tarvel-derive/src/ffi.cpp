// The C ABI entry of the engine. This is the one place that catches exceptions: whatever goes wrong
// inside (a broken input buffer, running out of memory, an exception nobody expected) becomes a
// compile error at the derive's call site, so the compiler never sees an unwinding or an abort.
#include "ffi.hpp"

#include <array>
#include <cstddef>
#include <new>
#include <string_view>
#include <utility>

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
static_assert(offsetof(Token, reserved) == 3);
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

constexpr StaticAnswer kBadArgument = static_answer(kBadArgumentText, 1);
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

// Copies the bridge's buffer into a stream through the builder, which pairs every group anew: a
// stray closer is dropped and a group left open is closed at the end. Returns false for a buffer
// no bridge should send: null pointers with nonzero lengths, more tokens or text than 32-bit
// indices reach, text ranges outside the text, a token kind, delimiter or spacing that does not
// exist, empty identifier or literal text, punctuation that is not one character.
bool read_input(const TarvelInput& in, TokenStream& out) {
  if (in.token_count > 0 && in.tokens == nullptr) return false;
  if (in.text_len > 0 && in.text == nullptr) return false;
  if (in.token_count >= kNoToken || in.text_len >= kNoToken) return false;
  const std::string_view text = in.text_len > 0 ? std::string_view(in.text, in.text_len) : std::string_view();
  out.tokens.reserve(in.token_count);
  out.text.reserve(in.text_len);
  for (size_t i = 0; i < in.token_count; ++i) {
    const Token& t = in.tokens[i];
    switch (t.kind) {
      case TokenKind::Ident:
      case TokenKind::Punct:
      case TokenKind::Literal: {
        if (t.text_off > text.size() || t.text_len > text.size() - t.text_off || t.text_len == 0) return false;
        const std::string_view s = text.substr(t.text_off, t.text_len);
        if (t.kind == TokenKind::Ident) {
          out.push_ident(s, t.span);
        } else if (t.kind == TokenKind::Literal) {
          out.push_literal(s, t.span);
        } else {
          if (s.size() != 1 || (t.spacing != Spacing::Alone && t.spacing != Spacing::Joint)) return false;
          out.push_punct(s[0], t.spacing, t.span);
        }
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
        out.close(t.span);
        break;
      default:
        return false;
    }
  }
  out.close_all();
  return true;
}

int32_t run(uint32_t which, const TarvelInput* input, TarvelOutput& output) {
  if (input == nullptr || (which != TARVEL_DERIVE_TOSQL && which != TARVEL_DERIVE_FROMSQL)) {
    return answer_static(output, kBadArgument);
  }
  TokenStream item;
  if (!read_input(*input, item)) return answer_static(output, kBadArgument);
  tarvel::Expected<TokenStream> expansion = tarvel::expand(
      which == TARVEL_DERIVE_TOSQL ? tarvel::Derive::ToSql : tarvel::Derive::FromSql, std::move(item));
  // A refused input is answered with its compile error, rendered here and nowhere else.
  auto* owned = new TokenStream(expansion ? std::move(*expansion) : tarvel::render(expansion.error()));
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
  // The destructor of a stream releases memory only; it does not throw.
  delete static_cast<TokenStream*>(output->owner);
  output->tokens = nullptr;
  output->token_count = 0;
  output->text = nullptr;
  output->text_len = 0;
  output->owner = nullptr;
}
