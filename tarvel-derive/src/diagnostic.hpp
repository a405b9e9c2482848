// Errors as values: a Diagnostic blames a piece of syntax; Expected<T> holds a product or one.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "token.hpp"

namespace tarvel {

// One compile error: its message and the spans of the first and last token of the blamed syntax.
struct Diagnostic {
  std::string message;
  SpanId start = kCallSite;
  SpanId end = kCallSite;

  // Blames tokens [r.begin, r.end) of `src`: the start span is the first token's, the end span the
  // last token's, where a group counts as one token whose span is the whole group's. An empty
  // range blames the call site.
  static Diagnostic spanning(const TokenStream& src, Range r, std::string message);
  // Blames one token (a whole group when it opens one).
  static Diagnostic at(const TokenStream& src, uint32_t i, std::string message);
};

// A product or the Diagnostic that ended the step making it.
template <class T>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : v_(std::move(value)) {}
  Expected(Diagnostic d) : v_(std::move(d)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  Diagnostic& error() { return std::get<1>(v_); }
  const Diagnostic& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Diagnostic> v_;
};

// An Expected with no product.
struct Unit {};
using Status = Expected<Unit>;
inline Status success() { return Status(Unit{}); }

}  // namespace tarvel
