// The C ABI between the Rust bridge and the engine. Plain structs only; every function is noexcept
// and catches everything, so no C++ exception ever unwinds into the compiler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "token.hpp"

extern "C" {

// A derive input, owned by the bridge for the length of the call. Token text offsets index `text`;
// span handles index the bridge's span table (kCallSite for the call site). A token whose `flags`
// hold tarvel::kReusable and whose span handle is its own index is one whose compiler token tree
// the bridge keeps under that index (for an Open, the whole group, whose Close the Open's `match`
// names), so the answer may name it.
struct TarvelInput {
  const tarvel::Token* tokens;
  size_t token_count;
  const char* text;
  size_t text_len;
};

// The engine's answer, owned by the engine until tarvel_free. Always a well-formed stream: the
// implementation, or a compile-error invocation. Besides the five kinds of tarvel::TokenKind it
// holds tokens of kind TARVEL_KIND_INPUT_TREE: the input's own token tree whose index is the
// token's span handle, unchanged (a whole group when the input token there opens one); such a
// token has no text and no match. Every other token is valid as it stands: an identifier is one
// that the compiler accepts in that form (`r#` only on names that may be raw), a literal lexes as
// exactly one literal, punctuation is one of Rust's punctuation characters, and groups pair up
// through their match indices, which index the answer.
struct TarvelOutput {
  const tarvel::Token* tokens;
  size_t token_count;
  const char* text;
  size_t text_len;
  // The engine's storage behind the pointers above; null for a static answer.
  void* owner;
};

// The kind of an answer token that stands for an input token tree.
inline constexpr uint8_t TARVEL_KIND_INPUT_TREE = 5;

// Which derive tarvel_derive runs.
enum TarvelDerive : uint32_t { TARVEL_DERIVE_TOSQL = 0, TARVEL_DERIVE_FROMSQL = 1 };

// Runs one derive on `input` and fills `*output`. Returns 0 when the engine ran to the end (its answer
// may still be a compile error for the user's code), and nonzero when it failed internally (1: a bad
// argument, 2: out of memory, 3: an unexpected exception, 4: the engine's answer broke the rules
// above, 5: a malformed template); `*output` is then a compile error at the call site. Never
// throws.
int32_t tarvel_derive(uint32_t which, const TarvelInput* input, TarvelOutput* output) noexcept;

// Releases an answer of tarvel_derive; safe on a static answer and on an already released one.
void tarvel_free(TarvelOutput* output) noexcept;

}  // extern "C"

namespace tarvel {

// The buffer the bridge sends for stream `s`: the same tokens, each reusable, with its own index as
// its span handle. For the tests and tools that call tarvel_derive as the bridge does.
std::vector<Token> bridge_buffer(const TokenStream& s);

// The index of the first token of `out` that the bridge could not use as it is: text outside the
// answer's text, an unknown kind, delimiter or spacing, groups that do not pair through their match
// indices, or an input tree outside the input's `input_tokens` tokens. `out.token_count` when
// there is none.
size_t first_unusable(const TarvelOutput& out, size_t input_tokens);

// The tokens the bridge gets for the engine's `answer` to `input` (the rules above: tokens that
// are unchanged copies of input tokens or whole input groups become input trees, every other token
// is checked), or false when the answer breaks the rules.
bool answer_for_bridge(const TarvelInput& input, const TokenStream& answer, std::vector<Token>& out);

// Whether `word` may stand in an answer to `input` as an identifier that the engine made (the rule
// above): `r#` only on a name that may be raw; ASCII letters, digits and `_`, not starting with a
// digit; other characters only where identifiers of the input have them (one that starts the
// name must start an identifier of the input), since the compiler has accepted them there.
bool is_answer_identifier(std::string_view word, const TarvelInput& input);

}  // namespace tarvel

static_assert(sizeof(void*) != 8 || sizeof(TarvelInput) == 32, "TarvelInput crosses the C ABI");
static_assert(sizeof(void*) != 8 || sizeof(TarvelOutput) == 40, "TarvelOutput crosses the C ABI");
