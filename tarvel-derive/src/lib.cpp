#include "lib.hpp"

#include <utility>

#include "fromsql.hpp"
#include "syntax.hpp"
#include "tosql.hpp"

namespace tarvel {

namespace {

// Parses the whole input as one item and hands it to `driver`, which owns it from then on. The
// first Diagnostic, of the parser or of the driver, is the whole output.
template <class Driver>
TokenStream derive_with(TokenStream input, Driver driver) {
  Expected<DeriveItem> item = parse_derive_item(std::move(input));
  if (!item) return render(item.error());
  Expected<TokenStream> expansion = driver(std::move(item.value()));
  if (!expansion) return render(expansion.error());
  return std::move(expansion.value());
}

}  // namespace

TokenStream derive_tosql(TokenStream input) { return derive_with(std::move(input), expand_derive_tosql); }

TokenStream derive_fromsql(TokenStream input) { return derive_with(std::move(input), expand_derive_fromsql); }

TokenStream render(const Diagnostic& d) {
  // The compiler reports the invocation over the range from its first token to its closing brace,
  // so the path and `!` carry where the blamed syntax starts and the braces where it ends.
  TokenStream out;
  out.push_punct(':', Spacing::Joint, d.start);
  out.push_punct(':', Spacing::Alone, d.start);
  out.push_ident("core", d.start);
  out.push_punct(':', Spacing::Joint, d.start);
  out.push_punct(':', Spacing::Alone, d.start);
  out.push_ident("compile_error", d.start);
  out.push_punct('!', Spacing::Alone, d.start);
  out.open(Delim::Brace, d.end);
  out.push_literal(quote_string(d.message), d.end);
  out.close(d.end);
  return out;
}

}  // namespace tarvel
