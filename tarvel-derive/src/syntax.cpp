#include "syntax.hpp"

#include <array>
#include <string>
#include <utility>

#include "literal.hpp"

namespace tarvel {
namespace {

constexpr int kMaxDepth = kMaxNesting;

std::string too_deep_message() {
  return "the item is nested too deeply for #[derive]: more than " + std::to_string(kMaxDepth) +
         " levels of `<...>`, references, pointers, return types and pasted groups";
}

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

  // Records a failure at the current token: "expected WHAT, found `TOKEN`", or at the end of input
  // "unexpected end of input, expected WHAT" blamed at the enclosing closer (else the call site).
  bool fail(std::string_view what) {
    if (error_) return false;
    std::string msg;
    if (at_end()) {
      msg = "unexpected end of input, expected ";
      msg.append(what);
      error_ = closer_ != kNoToken ? Diagnostic::at(s_, closer_, std::move(msg)) : Diagnostic{std::move(msg)};
      return false;
    }
    msg = "expected ";
    msg.append(what);
    msg.append(", found `");
    msg.append(describe(pos_));
    msg.append("`");
    error_ = Diagnostic::at(s_, pos_, std::move(msg));
    return false;
  }

  bool fail_here(std::string_view message) {
    if (error_) return false;
    error_ = at_end() ? (closer_ != kNoToken ? Diagnostic::at(s_, closer_, std::string(message))
                                             : Diagnostic{std::string(message)})
                      : Diagnostic::at(s_, pos_, std::string(message));
    return false;
  }

  std::string describe(uint32_t i) const {
    const Token& t = s_[i];
    switch (t.kind) {
      case TokenKind::Open:
        return t.delim == Delim::Paren ? "(" : t.delim == Delim::Bracket ? "[" : t.delim == Delim::Brace ? "{" : "<pasted fragment>";
      case TokenKind::Close:
        return t.delim == Delim::Paren ? ")" : t.delim == Delim::Bracket ? "]" : t.delim == Delim::Brace ? "}" : "<end of pasted fragment>";
      default:
        return std::string(s_.text_of(i));
    }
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

  // ---- attributes and visibility ----

  bool outer_attrs(std::vector<Attribute>& out) {
    while (punct('#')) {
      uint32_t hash = pos_;
      if (!open(Delim::Bracket, pos_ + 1)) {
        ++pos_;
        return fail("`[` after `#`");
      }
      uint32_t bracket = pos_ + 1;
      uint32_t close = s_[bracket].match;
      Attribute a;
      a.whole = Range{hash, close + 1};
      a.content = Range{bracket + 1, close};
      // A pasted `$m:meta` arrives as one invisible group filling the brackets.
      while (a.content.size() > 0 && s_.is_open(a.content.begin, Delim::None) &&
             s_[a.content.begin].match + 1 == a.content.end) {
        a.content = Range{a.content.begin + 1, s_[a.content.begin].match};
      }
      uint32_t p = a.content.begin;
      uint32_t path_begin = p;
      if (p < a.content.end && s_.is_punct(p, ':') && s_[p].spacing == Spacing::Joint && s_.is_punct(p + 1, ':')) p += 2;
      if (p < a.content.end && s_.is_ident(p)) {
        ++p;
        while (p + 2 < a.content.end && s_.is_punct(p, ':') && s_[p].spacing == Spacing::Joint &&
               s_.is_punct(p + 1, ':') && s_.is_ident(p + 2)) {
          p += 3;
        }
        a.path = Range{path_begin, p};
      } else {
        a.path = Range{path_begin, path_begin};
        p = path_begin;
      }
      a.args = Range{p, a.content.end};
      out.push_back(a);
      pos_ = close + 1;
    }
    return true;
  }

  // Whether the invisible group at `at` holds a visibility (a pasted `$v:vis`, possibly empty).
  bool pasted_visibility(uint32_t at) const {
    if (!open(Delim::None, at)) return false;
    uint32_t close = s_[at].match;
    return close == at + 1 || s_.is_ident(at + 1, "pub") || s_.is_ident(at + 1, "crate");
  }

  bool visibility(Range& out) {
    uint32_t begin = pos_;
    if (pasted_visibility(pos_)) {
      uint32_t close = s_[pos_].match;
      pos_ = close + 1;
      // An empty pasted visibility prints nothing.
      out = close == begin + 1 ? Range{begin, begin} : Range{begin, pos_};
      return true;
    }
    if (ident("pub")) {
      ++pos_;
      if (open(Delim::Paren)) {
        uint32_t close = s_[pos_].match;
        uint32_t first = pos_ + 1;
        bool restricted = false;
        if (close == first + 1 && (s_.is_ident(first, "crate") || s_.is_ident(first, "self") || s_.is_ident(first, "super"))) {
          restricted = true;
        } else if (first < close && s_.is_ident(first, "in")) {
          restricted = true;
        }
        if (restricted) pos_ = close + 1;
      }
      out = Range{begin, pos_};
      return true;
    }
    out = Range{begin, begin};
    return true;
  }

  // ---- paths, generic arguments, bounds and types ----

  bool path_segment_ident() const {
    return any_ident() && !ident("as") && !ident("where") && !ident("for") && !ident("dyn") && !ident("impl");
  }

  // `<` args `>` after a path segment (the `<` at the current token).
  bool generic_args() {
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

  bool generic_arg() {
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
  bool path() {
    if (path_sep()) pos_ += 2;
    if (!segment()) return false;
    return path_tail();
  }

  // One path segment: an identifier with optional `<...>`, `::<...>` or `(...) -> R` arguments.
  bool segment() {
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
  bool return_type() {
    Level level(*this);
    if (!level.ok) return too_deep();
    return type(false);
  }

  // The `::segment` repetitions after a path's first segment.
  bool path_tail() {
    while (path_sep() && path_segment_ident_at(pos_ + 2)) {
      pos_ += 2;
      if (!segment()) return false;
    }
    return true;
  }

  // What may follow a path in type position: `!(...)` making it a macro call, or `+ Bound` making it
  // a bare trait object.
  bool path_type_suffix(bool allow_plus) {
    if (punct('!') && pos_ + 1 < end_ && s_.is_open(pos_ + 1) && !s_.is_open(pos_ + 1, Delim::None)) {
      pos_ += 1;
      advance();
      return true;
    }
    return allow_plus ? more_bounds() : true;
  }

  bool path_segment_ident_at(uint32_t at) const {
    return any_ident(at) && !ident("as", at) && !ident("where", at);
  }

  // `for<'a, ...>` at the current token.
  bool for_binder() {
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

  bool bound_start() const {
    return lifetime() || open(Delim::Paren) || punct('?') || punct('~') || path_sep() ||
           open(Delim::None) || open(Delim::Bracket) || (any_ident() && !ident("where") && !ident("as"));
  }

  // One trait or lifetime bound.
  bool bound() {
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

  bool path_sep_at(uint32_t at) const { return op2(':', ':', at); }

  // Bounds joined by `+`, a trailing `+` allowed. May be empty.
  bool bounds() {
    while (bound_start()) {
      if (!bound()) return false;
      if (!eat_punct('+')) return true;
    }
    return true;
  }

  bool lifetime_bounds() {
    while (lifetime()) {
      skip_lifetime();
      if (!eat_punct('+')) return true;
    }
    return true;
  }

  bool fn_pointer() {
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
  bool type(bool allow_plus) {
    if (at_end()) return fail("a type");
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
  bool referent() {
    Level level(*this);
    if (!level.ok) return too_deep();
    return type(false);
  }

  // `<T>` or `<T as Trait>` at the current `<`, one level deeper.
  bool qualified_self() {
    Level level(*this);
    if (!level.ok) return too_deep();
    ++pos_;  // `<`
    if (!type(true)) return false;
    if (eat_ident("as") && !path()) return false;
    if (!eat_punct('>')) return fail("`>`");
    return true;
  }

  // `+ Bound ...` after the first bound of a bare trait object.
  bool more_bounds() {
    if (!punct('+')) return true;
    ++pos_;
    return bounds();
  }

  // ---- expressions (delimited and checked for shape, never interpreted) ----

  // Where an expression stands while it is read: an operand must come next (at the start, after a
  // prefix or binary operator, after a keyword such as `if`), may come next (after `..`, `return`,
  // `break`), or has just ended.
  enum class Next : uint8_t { Operand, MaybeOperand, Operator };

  bool expression_keyword(std::string_view k) const {
    static constexpr std::array<std::string_view, 15> kw = {"if",    "match", "while", "for",   "let",
                                                             "loop",  "unsafe", "async", "const", "move",
                                                             "static", "mut",  "ref",   "box",   "try"};
    for (std::string_view w : kw) {
      if (k == w) return true;
    }
    return false;
  }

  // An expression up to the next top-level `,` (or the end). It is read for its shape only: every
  // operator has its operands, two operands never follow each other, and a `{...}` after an
  // operand is a block of `if`, `while`, `match` or `for`, or a struct literal's fields after a
  // path. Turbofish and qualified-path angle brackets and closure parameter lists are stepped over
  // so that their commas do not end it. Fails, as the compiler's parser would, when an operand is
  // missing or a token cannot start one; anything else that cannot continue the expression ends
  // it, and the caller decides what may follow.
  bool expression(Range& out) {
    uint32_t begin = pos_;
    Next next = Next::Operand;
    // Blocks still owed to `if`, `while`, `match` and `for` keywords.
    int owed_blocks = 0;
    // The last operand was a path, so `{` may open a struct literal's fields.
    bool after_path = false;
    // The previous token was `.`: a field name, tuple index or method name follows.
    bool after_dot = false;
    while (!at_end() && !punct(',')) {
      const bool expecting = next != Next::Operator;
      if (after_dot) {
        after_dot = false;
        if (!any_ident() && !literal()) return fail("a field name");
        ++pos_;
        next = Next::Operator;
        after_path = false;
        continue;
      }
      if (path_sep() && punct('<', pos_ + 2)) {
        pos_ += 2;
        if (!generic_args()) return false;
        next = Next::Operator;
        after_path = true;
      } else if (expecting && punct('<')) {
        // A qualified path in expression position.
        if (!qualified_self()) return false;
        next = Next::Operator;
        after_path = true;
      } else if (expecting && punct('|')) {
        // A closure: its parameters, an optional return type, then the body as an operand.
        ++pos_;
        int angles = 0;
        while (!at_end() && !(angles == 0 && punct('|'))) {
          if (punct('<')) ++angles;
          if (punct('>') && angles > 0) --angles;
          advance();
        }
        if (!eat_punct('|')) return fail("`|`");
        if (op2('-', '>')) {
          pos_ += 2;
          if (!return_type()) return false;
        }
        next = Next::Operand;
      } else if (ident("as") && next == Next::Operator) {
        ++pos_;
        if (!type(false)) return false;
        after_path = false;
      } else if (expecting && punct('#') && open(Delim::Bracket, pos_ + 1)) {
        // An attribute on the expression that follows.
        pos_ += 1;
        advance();
      } else if (expecting && punct('\'')) {
        // A label: `'a: loop {}` before an operand, `break 'a` as one.
        ++pos_;
        if (!any_ident()) return fail("a label");
        ++pos_;
        if (punct(':') && !path_sep()) {
          ++pos_;
          next = Next::Operand;
        } else {
          next = Next::Operator;
        }
      } else if (s_[pos_].kind == TokenKind::Punct) {
        // A multi-character operator (`<<`, `<=`, `&&`, `..=`) is read as one run of joint
        // characters, so `<` never opens a path inside one.
        // Only operator characters join a run: `,` `;` `#` `$` `@` `~` never belong to one.
        const uint32_t first = pos_;
        auto operator_char = [&](uint32_t i) {
          return s_[i].kind == TokenKind::Punct &&
                 std::string_view("+-*/%^&|=<>!.?:").find(s_.text_of(i)[0]) != std::string_view::npos;
        };
        while (joint(pos_) && pos_ + 1 < end_ && operator_char(pos_) && operator_char(pos_ + 1)) ++pos_;
        const uint32_t last = pos_++;
        const char c = s_.text_of(first)[0];
        const char z = s_.text_of(last)[0];
        const bool range = last > first && z == '.' && s_.is_punct(last - 1, '.');
        const bool path_sep_run = c == ':' && last > first && s_.is_punct(first + 1, ':');
        if (next == Next::Operator) {
          // A binary or postfix operator, `.` before a field, `!` of a macro call, `::` of a path.
          if (std::string_view("+-*/%^&|=<>!.?").find(c) == std::string_view::npos && !path_sep_run) {
            pos_ = first;
            break;
          }
        } else if (std::string_view("-!*&.").find(c) == std::string_view::npos && !path_sep_run) {
          // No prefix operator: after `return` or `..` the expression may end here; otherwise an
          // operand is missing.
          pos_ = first;
          if (next == Next::MaybeOperand) break;
          return fail("an expression");
        }
        after_path = false;
        if (z == '?') {
          next = Next::Operator;
        } else if (range) {
          next = Next::MaybeOperand;
        } else {
          after_dot = z == '.';
          next = Next::Operand;
        }
      } else if (any_ident()) {
        std::string_view w = s_.text_of(pos_);
        if (next == Next::Operator) {
          if (w != "else" && w != "in") break;
          ++pos_;
          next = Next::Operand;
          continue;
        }
        if (w == "else" || w == "in" || w == "as" || w == "where") {
          if (next == Next::MaybeOperand) break;
          return fail("an expression");
        }
        ++pos_;
        if (w == "if" || w == "while" || w == "match" || w == "for") ++owed_blocks;
        if (expression_keyword(w)) {
          next = Next::Operand;
        } else if (w == "return" || w == "break" || w == "continue" || w == "yield" || w == "become") {
          next = Next::MaybeOperand;
        } else {
          next = Next::Operator;
          after_path = true;
        }
      } else if (literal()) {
        // Two operands in a row: the expression ended before this literal.
        if (next == Next::Operator) break;
        ++pos_;
        next = Next::Operator;
        after_path = false;
      } else if (open(Delim::Brace)) {
        if (next == Next::Operator) {
          // The block of `if`/`while`/`match`/`for`, or a struct literal's fields; else the
          // expression ended before it.
          if (owed_blocks > 0) {
            --owed_blocks;
          } else if (!after_path) {
            break;
          }
        }
        advance();
        next = Next::Operator;
        after_path = false;
      } else if (open(Delim::None)) {
        // A pasted fragment is one operand.
        if (next == Next::Operator) break;
        advance();
        next = Next::Operator;
        after_path = false;
      } else {
        // A parenthesised or bracketed group: an operand, or a call or index after one.
        advance();
        next = Next::Operator;
        after_path = false;
      }
    }
    out = Range{begin, pos_};
    if (after_dot) return fail("a field name");
    if (next == Next::Operand) return fail("an expression");
    if (owed_blocks > 0) return fail("`{`");
    return true;
  }

  // ---- generics ----

  bool generic_params(Generics& g) {
    Level level(*this);
    if (!level.ok) return too_deep();
    g.lt = pos_++;
    while (true) {
      if (punct('>')) {
        g.gt = pos_++;
        return true;
      }
      GenericParam p;
      uint32_t attrs_begin = pos_;
      std::vector<Attribute> attrs;
      if (!outer_attrs(attrs)) return false;
      p.attrs = Range{attrs_begin, pos_};
      if (lifetime()) {
        p.kind = GenericParam::Kind::Lifetime;
        p.name = Range{pos_, lifetime_end(pos_)};
        skip_lifetime();
        if (punct(':') && !path_sep()) {
          p.colon = pos_++;
          uint32_t b = pos_;
          if (!lifetime_bounds()) return false;
          p.bounds = Range{b, pos_};
        }
      } else if (ident("const")) {
        p.kind = GenericParam::Kind::Const;
        p.const_kw = pos_++;
        if (!any_ident()) return fail("a const parameter name");
        p.name = Range{pos_, pos_ + 1};
        ++pos_;
        if (!punct(':') || path_sep()) return fail("`:`");
        p.colon = pos_++;
        uint32_t t = pos_;
        if (!type(false)) return false;
        p.ty = Range{t, pos_};
        if (punct('=') && !joint(pos_)) {
          p.eq = pos_++;
          uint32_t d = pos_;
          if (open(Delim::Brace) || literal() || open(Delim::None)) {
            advance();
          } else if (punct('-') && pos_ + 1 < end_ && s_.is_literal(pos_ + 1)) {
            pos_ += 2;
          } else if (!path()) {
            return false;
          }
          p.default_value = Range{d, pos_};
        }
      } else if (any_ident()) {
        p.kind = GenericParam::Kind::Type;
        p.name = Range{pos_, pos_ + 1};
        ++pos_;
        if (punct(':') && !path_sep()) {
          p.colon = pos_++;
          uint32_t b = pos_;
          if (!bounds()) return false;
          p.bounds = Range{b, pos_};
        }
        if (punct('=') && !joint(pos_)) {
          p.eq = pos_++;
          uint32_t d = pos_;
          if (!type(true)) return false;
          p.default_value = Range{d, pos_};
        }
      } else {
        return fail("a generic parameter");
      }
      if (punct(',')) p.comma = pos_++;
      bool more = p.comma != kNoToken;
      g.params.push_back(std::move(p));
      if (more) continue;
      if (punct('>')) {
        g.gt = pos_++;
        return true;
      }
      return fail("`,` or `>`");
    }
  }

  // `where` and its predicates, up to `{`, `;` or the end.
  bool where_clause(Generics& g) {
    g.where_kw = pos_++;
    uint32_t begin = pos_;
    while (!at_end() && !open(Delim::Brace) && !punct(';')) {
      if (ident("for") && punct('<', pos_ + 1)) {
        if (!for_binder()) return false;
      }
      if (lifetime()) {
        skip_lifetime();
        if (!punct(':') || path_sep()) return fail("`:`");
        ++pos_;
        if (!lifetime_bounds()) return false;
      } else {
        if (!type(false)) return false;
        if (!punct(':') || path_sep()) return fail("`:`");
        ++pos_;
        if (!bounds()) return false;
      }
      if (!eat_punct(',')) break;
    }
    g.where_predicates = Range{begin, pos_};
    return true;
  }

  // ---- fields and variants ----

  // The fields inside a `{...}` (named) or `(...)` (tuple) field list.
  bool fields(std::vector<FieldDef>& out, bool named) {
    while (!at_end()) {
      FieldDef f;
      uint32_t begin = pos_;
      if (!outer_attrs(f.attrs)) return false;
      uint32_t after_attrs = pos_;
      if (!visibility(f.vis)) return false;
      if (named) {
        if (!any_ident()) return fail("a field name");
        f.ident = pos_++;
        if (!punct(':') || path_sep()) return fail("`:`");
        ++pos_;
      }
      uint32_t t = pos_;
      if (!type(true)) return false;
      f.ty = Range{t, pos_};
      f.whole = Range{first_printed(begin, after_attrs, f.vis, named ? f.ident : t), pos_};
      out.push_back(std::move(f));
      if (eat_punct(',')) continue;
      if (!at_end()) return fail(named ? "`,` or `}`" : "`,` or `)`");
    }
    return true;
  }

  // The first token that printing a node shows: its first attribute, else its visibility when that
  // prints anything, else `fallback`.
  static uint32_t first_printed(uint32_t begin, uint32_t after_attrs, Range vis, uint32_t fallback) {
    if (after_attrs > begin) return begin;
    if (!vis.empty()) return vis.begin;
    return fallback;
  }

  bool variants(std::vector<VariantDef>& out) {
    while (!at_end()) {
      VariantDef v;
      uint32_t begin = pos_;
      if (!outer_attrs(v.attrs)) return false;
      uint32_t after_attrs = pos_;
      Range vis;
      if (!visibility(vis)) return false;
      if (!any_ident()) return fail("a variant name");
      v.ident = pos_++;
      if (open(Delim::Brace)) {
        v.shape = FieldsShape::Named;
        v.fields_group = pos_;
        if (!in_group(pos_, [&](Parser& p) { return p.fields(v.fields, true); }, false)) return false;
      } else if (open(Delim::Paren)) {
        v.shape = FieldsShape::Unnamed;
        v.fields_group = pos_;
        if (!in_group(pos_, [&](Parser& p) { return p.fields(v.fields, false); }, false)) return false;
      }
      if (punct('=') && !joint(pos_)) {
        ++pos_;
        if (!expression(v.discriminant)) return false;
      }
      v.whole = Range{first_printed(begin, after_attrs, vis, v.ident), pos_};
      out.push_back(std::move(v));
      if (eat_punct(',')) continue;
      if (!at_end()) return fail("`,` or `}`");
    }
    return true;
  }

  // ---- the item ----

  bool item(DeriveItem& it) {
    uint32_t begin = pos_;
    if (!outer_attrs(it.attrs)) return false;
    uint32_t after_attrs = pos_;
    if (!visibility(it.vis)) return false;
    if (ident("struct")) {
      it.kind = ItemKind::Struct;
    } else if (ident("enum")) {
      it.kind = ItemKind::Enum;
    } else if (ident("union") && any_ident(pos_ + 1)) {
      it.kind = ItemKind::Union;
    } else {
      return fail("`struct`, `enum` or `union`");
    }
    it.keyword = pos_++;
    if (!any_ident()) return fail("an identifier");
    it.ident = pos_++;
    if (punct('<') && !generic_params(it.generics)) return false;
    if (it.kind == ItemKind::Struct && open(Delim::Paren)) {
      it.shape = FieldsShape::Unnamed;
      it.fields_group = pos_;
      if (!in_group(pos_, [&](Parser& p) { return p.fields(it.fields, false); }, false)) return false;
      if (ident("where") && !where_clause(it.generics)) return false;
      if (!eat_punct(';')) return fail("`;`");
    } else {
      if (ident("where") && !where_clause(it.generics)) return false;
      if (it.kind == ItemKind::Struct && eat_punct(';')) {
        it.shape = FieldsShape::Unit;
      } else if (open(Delim::Brace)) {
        it.fields_group = pos_;
        if (it.kind == ItemKind::Enum) {
          if (!in_group(pos_, [&](Parser& p) { return p.variants(it.variants); }, false)) return false;
        } else {
          it.shape = FieldsShape::Named;
          if (!in_group(pos_, [&](Parser& p) { return p.fields(it.fields, true); }, false)) return false;
        }
      } else {
        return fail(it.kind == ItemKind::Struct ? "`{`, `(` or `;`" : "`{`");
      }
    }
    it.whole = Range{first_printed(begin, after_attrs, it.vis, it.keyword), pos_};
    if (!at_end()) return fail("the end of the item");
    return true;
  }

  // ---- helper-attribute meta lists ----

  bool meta_item(std::vector<MetaItem>& out) {
    if (open(Delim::None)) {
      return in_group(pos_, [&](Parser& p) {
        if (!p.meta_item(out)) return false;
        if (!p.at_end()) return p.fail("the end of the attribute");
        return true;
      });
    }
    MetaItem m;
    uint32_t begin = pos_;
    if (path_sep()) pos_ += 2;
    if (!any_ident()) return fail("identifier");
    ++pos_;
    while (path_sep() && any_ident(pos_ + 2)) pos_ += 3;
    m.path = Range{begin, pos_};
    if (any_open() && !open(Delim::None)) {
      m.kind = MetaItem::Kind::List;
      m.group = pos_;
      advance();
    } else if (punct('=') && !joint(pos_)) {
      m.kind = MetaItem::Kind::NameValue;
      m.eq = pos_++;
      if (!expression(m.value)) return false;
    } else {
      m.kind = MetaItem::Kind::Path;
    }
    m.whole = Range{begin, pos_};
    out.push_back(m);
    return true;
  }

  bool meta_list(std::vector<MetaItem>& out) {
    while (!at_end()) {
      if (!meta_item(out)) return false;
      if (eat_punct(',')) continue;
      if (!at_end()) return fail("`,`");
    }
    return true;
  }
};

}  // namespace

Expected<DeriveItem> parse_derive_item(TokenStream tokens) {
  if (first_malformed(tokens) != kNoToken) return Diagnostic{"the derive input is not a well-formed token stream"};
  DeriveItem it;
  it.tokens = std::move(tokens);
  Parser p(it.tokens, 0, it.tokens.size(), kNoToken);
  if (!p.item(it)) return p.take_error();
  return it;
}

Expected<std::vector<MetaItem>> parse_meta_list(const TokenStream& src, uint32_t group_open) {
  std::vector<MetaItem> out;
  if (!src.is_open(group_open)) return out;
  uint32_t close = src[group_open].match;
  Parser p(src, group_open + 1, close, close);
  if (!p.meta_list(out)) return p.take_error();
  return out;
}

std::optional<std::string> string_literal_value(const TokenStream& src, Range expr) {
  if (expr.end > src.size()) return std::nullopt;
  while (expr.size() > 1 && src.is_open(expr.begin, Delim::None) && src[expr.begin].match + 1 == expr.end) {
    expr = Range{expr.begin + 1, src[expr.begin].match};
  }
  if (expr.size() != 1 || !src.is_literal(expr.begin)) return std::nullopt;
  return string_value(src.text_of(expr.begin));
}

bool attr_path_is(const TokenStream& src, const Attribute& a, std::string_view word) {
  return a.path.size() == 1 && src.is_ident(a.path.begin) && unraw(src.text_of(a.path.begin)) == word;
}

std::string_view unraw(std::string_view ident_text) {
  if (ident_text.size() > 2 && ident_text[0] == 'r' && ident_text[1] == '#') return ident_text.substr(2);
  return ident_text;
}

}  // namespace tarvel
