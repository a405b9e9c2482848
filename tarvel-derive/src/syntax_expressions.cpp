// The grammar of expressions, read for their shape only (see syntax_parser.hpp).
#include "syntax_parser.hpp"

#include <array>

namespace tarvel::grammar {

// Where an expression stands while it is read: an operand must come next (at the start, after a
// prefix or binary operator, after a keyword such as `if`), may come next (after `..`, `return`,
// `break`), or has just ended.

bool Parser::expression_keyword(std::string_view k) const {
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
bool Parser::expression(Range& out) {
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

}  // namespace tarvel::grammar
