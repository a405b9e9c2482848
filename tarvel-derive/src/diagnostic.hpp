// Errors as values: a Diagnostic blames a piece of syntax; Expected<T> holds a product or one.
#pragma once

#include <new>
#include <string>
#include <string_view>
#include <utility>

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

// The Diagnostic for an engine invariant that failed (never for anything the user wrote): the message
// "tarvel-derive: internal error: " followed by `what`, at the call site. It is a compile error in
// the derive rather than an abort of the compiler; each one is also reported to the hook, if one is
// installed, so that the engine's tests fail on it.
Diagnostic internal_error(std::string_view what);

// Called with the message of every internal error made from then on; null (the default) for none.
// The engine's tests install one that fails the running test.
using InternalErrorHook = void (*)(const std::string& message);
void set_internal_error_hook(InternalErrorHook hook);

// A product or the Diagnostic that ended the step making it. A tagged union of its own rather
// than a std::variant: every source of the engine includes this header, and <variant> with its
// instantiations cost each of them compile time for nothing a step needs.
template <class T>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : ok_(true) { ::new (static_cast<void*>(&value_)) T(std::move(value)); }
  Expected(Diagnostic d) : ok_(false) { ::new (static_cast<void*>(&error_)) Diagnostic(std::move(d)); }
  Expected(Expected&& other) noexcept : ok_(other.ok_) {
    if (ok_) {
      ::new (static_cast<void*>(&value_)) T(std::move(other.value_));
    } else {
      ::new (static_cast<void*>(&error_)) Diagnostic(std::move(other.error_));
    }
  }
  Expected(const Expected&) = delete;
  Expected& operator=(const Expected&) = delete;
  Expected& operator=(Expected&& other) noexcept {
    if (this != &other) {
      destroy();
      ::new (static_cast<void*>(this)) Expected(std::move(other));
    }
    return *this;
  }
  ~Expected() { destroy(); }

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok(); }
  T& value() { return value_; }
  const T& value() const { return value_; }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  Diagnostic& error() { return error_; }
  const Diagnostic& error() const { return error_; }

 private:
  void destroy() {
    if (ok_) {
      value_.~T();
    } else {
      error_.~Diagnostic();
    }
  }

  bool ok_;
  union {
    T value_;
    Diagnostic error_;
  };
};

// An Expected with no product.
struct Unit {};
using Status = Expected<Unit>;
inline Status success() { return Status(Unit{}); }

}  // namespace tarvel
