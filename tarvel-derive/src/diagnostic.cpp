#include "diagnostic.hpp"

namespace tarvel {

Diagnostic Diagnostic::spanning(const TokenStream& src, Range r, std::string message) {
  Diagnostic d;
  d.message = std::move(message);
  if (r.end > src.size()) r.end = src.size();
  if (r.empty()) return d;
  d.start = src[r.begin].span;
  const Token& last = src[r.end - 1];
  // A group is one token whose span covers the whole group: its opening token carries that span.
  if (last.kind == TokenKind::Close && last.match < src.size()) {
    d.end = src[last.match].span;
  } else {
    d.end = last.span;
  }
  return d;
}

Diagnostic Diagnostic::at(const TokenStream& src, uint32_t i, std::string message) {
  return spanning(src, Range{i, src.next(i)}, std::move(message));
}

}  // namespace tarvel
