// The C ABI between the Rust bridge and the engine. Plain structs only; every function is noexcept
// and catches everything, so no C++ exception ever unwinds into the compiler.
#pragma once

#include <cstddef>
#include <cstdint>

#include "token.hpp"

extern "C" {

// A derive input, owned by the bridge for the length of the call. Token text offsets index `text`;
// span handles index the bridge's span table (kCallSite for the call site).
struct TarvelInput {
  const tarvel::Token* tokens;
  size_t token_count;
  const char* text;
  size_t text_len;
};

// The engine's answer, owned by the engine until tarvel_free. Always a well-formed stream: the
// implementation, or a compile-error invocation.
struct TarvelOutput {
  const tarvel::Token* tokens;
  size_t token_count;
  const char* text;
  size_t text_len;
  // The engine's storage behind the pointers above; null for a static answer.
  void* owner;
};

// Which derive tarvel_derive runs.
enum TarvelDerive : uint32_t { TARVEL_DERIVE_TOSQL = 0, TARVEL_DERIVE_FROMSQL = 1 };

// Runs one derive on `input` and fills `*output`. Returns 0 when the engine ran to the end (its answer
// may still be a compile error for the user's code), and nonzero when it failed internally (out of
// memory, an unexpected exception, a bad argument); `*output` is then a compile error at the call
// site. Never throws.
int32_t tarvel_derive(uint32_t which, const TarvelInput* input, TarvelOutput* output) noexcept;

// Releases an answer of tarvel_derive; safe on a static answer and on an already released one.
void tarvel_free(TarvelOutput* output) noexcept;

}  // extern "C"

static_assert(sizeof(void*) != 8 || sizeof(TarvelInput) == 32, "TarvelInput crosses the C ABI");
static_assert(sizeof(void*) != 8 || sizeof(TarvelOutput) == 40, "TarvelOutput crosses the C ABI");
