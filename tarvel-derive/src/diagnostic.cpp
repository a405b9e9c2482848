/*
 * Turns token ranges into the start and end spans of an error, and builds internal errors, which
 * also go to one shared hook.
 */
#include "diagnostic.hpp"

namespace tarvel {
namespace {

InternalErrorHook internal_error_hook = nullptr;

}  // namespace

Diagnostic Diagnostic::spanning(const TokenStream& src, Range r, std::string message) {
  Diagnostic d;
  d.message = std::move(message);
  if (r.end > src.size()) r.end = src.size();
  // Both spans then stay kCallSite, their default.
  if (r.empty()) return d;
  d.start = src[r.begin].span;
  const Token& last = src[r.end - 1];
  // A group is one token whose span covers the whole group: its opening token carries that span.
  if (last.kind == TokenKind::Close && last.match < src.size()) {
    // For `( a )` at tokens 4 to 6, the last token's match is 4, so start and end are both token
    // 4's span.
    d.end = src[last.match].span;
  } else {
    d.end = last.span;
  }
  return d;
}

Diagnostic Diagnostic::at(const TokenStream& src, uint32_t i, std::string message) {
  return spanning(src, Range{i, src.next(i)}, std::move(message));
}

Diagnostic internal_error(std::string_view what) {
  Diagnostic d;
  d.message = "tarvel-derive: internal error: ";
  d.message.append(what);
  // Runs once the message is complete; the Diagnostic is returned either way.
  if (internal_error_hook != nullptr) internal_error_hook(d.message);
  return d;
}

void set_internal_error_hook(InternalErrorHook hook) { internal_error_hook = hook; }

}  // namespace tarvel
