// The engine's entry: parse the derive input, run the driver, render a Diagnostic as a compile error.
#pragma once

#include "diagnostic.hpp"
#include "token.hpp"

namespace tarvel {

// The output of #[derive(ToSql)] for `input`: the implementation, or one compile-error invocation.
TokenStream derive_tosql(TokenStream input);

// The output of #[derive(FromSql)] for `input`.
TokenStream derive_fromsql(TokenStream input);

// `::core::compile_error!{ "message" }`: `::`, `core`, `::`, `compile_error` and `!` carry the start
// span; the brace group and the string literal carry the end span.
TokenStream render(const Diagnostic& d);

}  // namespace tarvel
