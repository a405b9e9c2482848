// The engine's entry: parse the derive input, check it and generate the implementation; and the
// rendering of a Diagnostic as a compile error, which the C ABI applies to a refused input.
#pragma once

#include <cstdint>

#include "diagnostic.hpp"
#include "token.hpp"

namespace tarvel {

enum class Derive : uint8_t { ToSql, FromSql };

// The output of `#[derive(ToSql)]` or `#[derive(FromSql)]` for `input`: the implementation, or the
// first Diagnostic of the parser or the check step.
Expected<TokenStream> expand(Derive which, TokenStream input);

// `::core::compile_error!{ "message" }`: `::`, `core`, `::`, `compile_error` and `!` carry the start
// span; the brace group and the string literal carry the end span.
TokenStream render(const Diagnostic& d);

}  // namespace tarvel
