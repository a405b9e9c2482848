// The recursive-descent parser behind syntax.hpp, shared by the sources that hold its grammar:
// syntax.cpp (the item, its fields and variants, failures), syntax_attributes.cpp (attributes,
// visibility, helper-attribute meta lists), syntax_types.cpp (paths, bounds and types),
// syntax_generics.cpp (generic parameters and where clauses) and syntax_expressions.cpp
// (expressions, read for their shape). Split so that no one source dominates the engine's compile.
// Not for use outside those sources.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostic.hpp"
#include "syntax.hpp"
#include "token.hpp"

namespace tarvel::grammar {

inline constexpr int kMaxDepth = kMaxNesting;

// The message for input nested deeper than kMaxDepth levels.
std::string too_deep_message();

// A recursive-descent parser over tokens [pos, end) of one stream, which is either the whole input or
// the inside of one group. Every function returns false once it has failed; the first failure is kept.
class Parser {
 public:
  Parser(const TokenStream& s, uint32_t begin, uint32_t end, uint32_t closer)
      : s_(s), pos_(begin), end_(end), closer_(closer) {}

  const TokenStream& s_;
  uint32_t pos_;
  uint32_t end_;
  // The Close token of the group being parsed (blamed when input ends too early), or kNoToken.
  uint32_t closer_;
  int depth_ = 0;
  std::optional<Diagnostic> error_;

  // The failure recorded by a function that returned false.
  Diagnostic take_error() {
    if (!error_) return Diagnostic{"the derive input could not be parsed"};
    return std::move(*error_);
  }

  bool at_end() const { return pos_ >= end_; }
  bool punct(char c, uint32_t at) const { return at < end_ && s_.is_punct(at, c); }
  bool punct(char c) const { return punct(c, pos_); }
  bool ident(std::string_view w, uint32_t at) const { return at < end_ && s_.is_ident(at, w); }
  bool ident(std::string_view w) const { return ident(w, pos_); }
  bool any_ident(uint32_t at) const { return at < end_ && s_.is_ident(at); }
  bool any_ident() const { return any_ident(pos_); }
  bool open(Delim d, uint32_t at) const { return at < end_ && s_.is_open(at, d); }
  bool open(Delim d) const { return open(d, pos_); }
  bool any_open() const { return pos_ < end_ && s_.is_open(pos_); }
  bool literal() const { return pos_ < end_ && s_.is_literal(pos_); }
  bool joint(uint32_t at) const { return at < end_ && s_[at].kind == TokenKind::Punct && s_[at].spacing == Spacing::Joint; }
  // `::`, `->`: a joint character followed by a second one.
  bool op2(char a, char b, uint32_t at) const { return punct(a, at) && joint(at) && punct(b, at + 1); }
  bool op2(char a, char b) const { return op2(a, b, pos_); }
  bool path_sep() const { return op2(':', ':'); }
  // The end of the lifetime at `at`: `'a`, or an invisible group holding exactly one lifetime (as
  // a pasted `$l:lifetime` arrives, possibly pasted on again in further groups); `at` when none
  // starts there.
  uint32_t lifetime_end(uint32_t at) const {
    uint32_t i = at;
    while (open(Delim::None, i)) ++i;
    const uint32_t groups = i - at;
    if (!punct('\'', i) || !any_ident(i + 1)) return at;
    // Each group must close right after the lifetime and the groups inside it.
    for (uint32_t k = 0; k < groups; ++k) {
      if (s_[at + k].match != i + 2 + (groups - 1 - k)) return at;
    }
    return i + 2 + groups;
  }
  bool lifetime(uint32_t at) const { return lifetime_end(at) != at; }
  bool lifetime() const { return lifetime(pos_); }
  void skip_lifetime() { pos_ = lifetime_end(pos_); }

  void advance() { pos_ = s_.next(pos_); }
  bool eat_punct(char c) {
    if (!punct(c)) return false;
    ++pos_;
    return true;
  }
  bool eat_ident(std::string_view w) {
    if (!ident(w)) return false;
    ++pos_;
    return true;
  }


  // Runs `f` on a sub-parser over the inside of the group opening at `open_index`, then steps past
  // the group. The sub-parser must consume the whole group. A `counted` group is one level deeper;
  // the field lists of the item and its variants are not, as they nest no further.
  template <class F>
  bool in_group(uint32_t open_index, F&& f, bool counted = true) {
    if (counted && depth_ >= kMaxDepth) return too_deep();
    uint32_t close = s_[open_index].match;
    Parser sub(s_, open_index + 1, close, close);
    sub.depth_ = counted ? depth_ + 1 : depth_;
    bool ok = f(sub);
    if (!ok) {
      error_ = sub.take_error();
      return false;
    }
    pos_ = close + 1;
    return true;
  }

  // One level of nesting for the length of a scope; `ok` is false when it passes kMaxDepth, and
  // the parser must then fail (with `too_deep`) instead of descending.
  struct Level {
    Parser& p;
    bool ok;
    explicit Level(Parser& parser) : p(parser), ok(++parser.depth_ <= kMaxDepth) {}
    ~Level() { --p.depth_; }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;
  };
  bool too_deep() { return fail_here(too_deep_message()); }

  // Failures (syntax.cpp). Each records the first failure and returns false.
  bool fail(std::string_view what);
  bool fail_here(std::string_view message);
  std::string describe(uint32_t i) const;

  // ---- attributes and visibility (syntax_attributes.cpp) ----
  bool outer_attrs(std::vector<Attribute>& out);
  bool pasted_visibility(uint32_t at) const;
  bool visibility(Range& out);

  // ---- paths, generic arguments, bounds and types (syntax_types.cpp) ----
  bool path_segment_ident() const;
  bool type_keyword() const;
  bool generic_args();
  bool generic_arg();
  bool path();
  bool segment();
  bool return_type();
  bool path_tail();
  bool path_type_suffix(bool allow_plus);
  bool path_segment_ident_at(uint32_t at) const;
  bool for_binder();
  bool bound_start() const;
  bool bound();
  bool path_sep_at(uint32_t at) const { return op2(':', ':', at); }
  bool bounds();
  bool lifetime_bounds();
  bool fn_pointer();
  bool type(bool allow_plus);
  bool referent();
  bool qualified_self();
  bool more_bounds();

  // ---- expressions, delimited and checked for shape, never interpreted (syntax_expressions.cpp) ----
  enum class Next : uint8_t { Operand, MaybeOperand, Operator };
  bool expression_keyword(std::string_view k) const;
  bool expression(Range& out);

  // ---- generics (syntax_generics.cpp) ----
  bool generic_params(Generics& g);
  bool where_clause(Generics& g);

  // ---- fields, variants and the item (syntax.cpp) ----
  bool fields(std::vector<FieldDef>& out, bool named);
  bool variants(std::vector<VariantDef>& out);
  bool item(DeriveItem& it);

  // ---- helper-attribute meta lists (syntax_attributes.cpp) ----
  bool meta_item(std::vector<MetaItem>& out);
  bool meta_list(std::vector<MetaItem>& out);
};

}  // namespace tarvel::grammar
