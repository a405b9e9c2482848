#include "lib.hpp"

#include <utility>

#include "fromsql.hpp"
#include "literal.hpp"
#include "syntax.hpp"
#include "tosql.hpp"

namespace tarvel {

Expected<TokenStream> expand(Derive which, TokenStream input) {
  Expected<DeriveItem> item = parse_derive_item(std::move(input));
  if (!item) return std::move(item.error());
  return which == Derive::ToSql ? expand_derive_tosql(std::move(*item)) : expand_derive_fromsql(std::move(*item));
}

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
