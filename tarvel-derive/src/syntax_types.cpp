// The grammar of paths, generic arguments, bounds and types (see syntax_parser.hpp).
#include "syntax_parser.hpp"

namespace tarvel::grammar {

bool Parser::path_segment_ident() const {
  if (!any_ident()) return false;
  // By length first: this runs for every segment of every path.
  const std::string_view w = s_.text_of(pos_);
  switch (w.size()) {
    case 2: return w != "as";
    case 3: return w != "for" && w != "dyn";
    case 4: return w != "impl";
    case 5: return w != "where";
    default: return true;
  }
}

// Whether the identifier at the current token starts a type other than a path: `fn`, `unsafe`,
// `extern`, `for`, `impl`, `dyn` or `_`.
bool Parser::type_keyword() const {
  const std::string_view w = s_.text_of(pos_);
  switch (w.size()) {
    case 1: return w == "_";
    case 2: return w == "fn";
    case 3: return w == "for" || w == "dyn";
    case 4: return w == "impl";
    case 6: return w == "unsafe" || w == "extern";
    default: return false;
  }
}

// `<` args `>` after a path segment (the `<` at the current token).
bool Parser::generic_args() {
  Level level(*this);
  if (!level.ok) return too_deep();
  ++pos_;  // `<`
  while (true) {
    if (eat_punct('>')) return true;
    if (!generic_arg()) return false;
    if (eat_punct(',')) continue;
    if (eat_punct('>')) return true;
    return fail("`,` or `>`");
  }
}

bool Parser::generic_arg() {
  if (lifetime()) {
    skip_lifetime();
    return true;
  }
  if (literal()) {
    ++pos_;
    return true;
  }
  if (punct('-') && pos_ + 1 < end_ && s_.is_literal(pos_ + 1)) {
    pos_ += 2;
    return true;
  }
  if (open(Delim::Brace)) {
    advance();
    return true;
  }
  // An associated item binding `Item = T` / `Item<'x> = T`, a bound `Item: Trait`, or a type whose
  // path starts with that segment (read on from there, never read twice).
  if (path_segment_ident() && !ident("_") && !path_sep_at(pos_ + 1) && !ident("fn") && !ident("unsafe") &&
      !ident("extern") && !(ident("dyn") && !punct('<', pos_ + 1))) {
    if (!segment()) return false;
    if (punct('=') && !joint(pos_)) {
      ++pos_;
      if (open(Delim::Brace) || literal()) {
        advance();
        return true;
      }
      return type(true);
    }
    if (punct(':') && !path_sep()) {
      ++pos_;
      return bounds();
    }
    if (!path_tail()) return false;
    return path_type_suffix(true);
  }
  return type(true);
}

// A path such as `a::b<C>::D` or `::std::X`, with `Fn(A) -> B` sugar on a segment.
bool Parser::path() {
  if (path_sep()) pos_ += 2;
  if (!segment()) return false;
  return path_tail();
}

// One path segment: an identifier with optional `<...>`, `::<...>` or `(...) -> R` arguments.
bool Parser::segment() {
  if (!path_segment_ident()) return fail("an identifier");
  ++pos_;
  if (path_sep() && punct('<', pos_ + 2)) {
    pos_ += 2;
    return generic_args();
  }
  if (punct('<')) return generic_args();
  if (open(Delim::Paren)) {
    advance();
    if (op2('-', '>')) {
      pos_ += 2;
      return return_type();
    }
  }
  return true;
}

// The type after `->`, one level deeper.
bool Parser::return_type() {
  Level level(*this);
  if (!level.ok) return too_deep();
  return type(false);
}

// The `::segment` repetitions after a path's first segment.
bool Parser::path_tail() {
  while (path_sep() && path_segment_ident_at(pos_ + 2)) {
    pos_ += 2;
    if (!segment()) return false;
  }
  return true;
}

// What may follow a path in type position: `!(...)` making it a macro call, or `+ Bound` making it
// a bare trait object.
bool Parser::path_type_suffix(bool allow_plus) {
  if (punct('!') && pos_ + 1 < end_ && s_.is_open(pos_ + 1) && !s_.is_open(pos_ + 1, Delim::None)) {
    pos_ += 1;
    advance();
    return true;
  }
  return allow_plus ? more_bounds() : true;
}

bool Parser::path_segment_ident_at(uint32_t at) const {
  return any_ident(at) && !ident("as", at) && !ident("where", at);
}

// `for<'a, ...>` at the current token.
bool Parser::for_binder() {
  Level level(*this);
  if (!level.ok) return too_deep();
  ++pos_;  // `for`
  if (!punct('<')) return fail("`<` after `for`");
  ++pos_;
  while (true) {
    if (eat_punct('>')) return true;
    std::vector<Attribute> attrs;
    if (!outer_attrs(attrs)) return false;
    if (lifetime()) {
      skip_lifetime();
      if (punct(':') && !path_sep()) {
        ++pos_;
        if (!lifetime_bounds()) return false;
      }
    } else if (any_ident()) {
      // Type parameters in binders (unstable syntax) are read like generic parameters.
      ++pos_;
      if (punct(':') && !path_sep()) {
        ++pos_;
        if (!bounds()) return false;
      }
    } else {
      return fail("a lifetime");
    }
    if (eat_punct(',')) continue;
    if (eat_punct('>')) return true;
    return fail("`,` or `>`");
  }
}

bool Parser::bound_start() const {
  return lifetime() || open(Delim::Paren) || punct('?') || punct('~') || path_sep() ||
         open(Delim::None) || open(Delim::Bracket) || (any_ident() && !ident("where") && !ident("as"));
}

// One trait or lifetime bound.
bool Parser::bound() {
  if (lifetime()) {
    skip_lifetime();
    return true;
  }
  if (open(Delim::Paren) || open(Delim::None)) {
    advance();
    return true;
  }
  // `[const] Trait`
  if (open(Delim::Bracket)) advance();
  if (punct('?')) ++pos_;
  if (punct('~') && ident("const", pos_ + 1)) pos_ += 2;
  if (ident("const") || ident("async")) ++pos_;
  if (ident("for") && punct('<', pos_ + 1)) {
    if (!for_binder()) return false;
  }
  if (ident("use") && punct('<', pos_ + 1)) {
    ++pos_;
    return generic_args();
  }
  if (ident("dyn") && !path_sep_at(pos_ + 1)) ++pos_;
  return path();
}


// Bounds joined by `+`, a trailing `+` allowed. May be empty.
bool Parser::bounds() {
  while (bound_start()) {
    if (!bound()) return false;
    if (!eat_punct('+')) return true;
  }
  return true;
}

bool Parser::lifetime_bounds() {
  while (lifetime()) {
    skip_lifetime();
    if (!eat_punct('+')) return true;
  }
  return true;
}

bool Parser::fn_pointer() {
  if (eat_ident("unsafe")) {
  }
  if (eat_ident("extern")) {
    if (literal()) ++pos_;
  }
  if (!eat_ident("fn")) return fail("`fn`");
  if (!open(Delim::Paren)) return fail("`(`");
  advance();
  if (op2('-', '>')) {
    pos_ += 2;
    if (!return_type()) return false;
  }
  return true;
}

// One type. With `allow_plus`, a bare trait object may continue with `+ Bound`.
bool Parser::type(bool allow_plus) {
  if (at_end()) return fail("a type");
  // Most types are paths that start with an identifier; the general reading below comes to the
  // same for them, after trying every other kind of type first.
  if (any_ident() && !type_keyword()) {
    if (!path()) return false;
    return path_type_suffix(allow_plus);
  }
  if (open(Delim::None) || open(Delim::Paren) || open(Delim::Bracket)) {
    advance();
    return true;
  }
  if (punct('!')) {
    ++pos_;
    return true;
  }
  if (punct('&')) {
    ++pos_;
    if (lifetime()) skip_lifetime();
    eat_ident("mut");
    return referent();
  }
  if (punct('*')) {
    ++pos_;
    if (!eat_ident("const") && !eat_ident("mut")) return fail("`const` or `mut`");
    return referent();
  }
  if (ident("fn") || ident("unsafe") || ident("extern")) return fn_pointer();
  if (ident("for") && punct('<', pos_ + 1)) {
    if (!for_binder()) return false;
    if (ident("fn") || ident("unsafe") || ident("extern")) return fn_pointer();
    if (!path()) return false;
    return allow_plus ? more_bounds() : true;
  }
  // `dyn ::a::Trait` is a trait object too: `dyn` is a keyword, never a path segment here.
  if (ident("impl") || (ident("dyn") && !punct('<', pos_ + 1))) {
    ++pos_;
    if (!allow_plus) return bound();
    return bounds();
  }
  if (punct('<')) {
    // A qualified path `<T as Trait>::Name`.
    if (!qualified_self()) return false;
    if (!path_sep()) return fail("`::`");
    pos_ += 2;
    return path();
  }
  if (punct('?') || lifetime()) {
    if (!allow_plus) return fail("a type");
    return bounds();
  }
  if (ident("_")) {
    ++pos_;
    return true;
  }
  if (path_sep() || any_ident()) {
    if (!path()) return false;
    return path_type_suffix(allow_plus);
  }
  return fail("a type");
}

// The type behind `&` or `*`, one level deeper.
bool Parser::referent() {
  Level level(*this);
  if (!level.ok) return too_deep();
  return type(false);
}

// `<T>` or `<T as Trait>` at the current `<`, one level deeper.
bool Parser::qualified_self() {
  Level level(*this);
  if (!level.ok) return too_deep();
  ++pos_;  // `<`
  if (!type(true)) return false;
  if (eat_ident("as") && !path()) return false;
  if (!eat_punct('>')) return fail("`>`");
  return true;
}

// `+ Bound ...` after the first bound of a bare trait object.
bool Parser::more_bounds() {
  if (!punct('+')) return true;
  ++pos_;
  return bounds();
}

}  // namespace tarvel::grammar
