#include "token.hpp"

#include <array>

#include "literal.hpp"

namespace tarvel {

bool TokenStream::is_ident(uint32_t i, std::string_view word) const {
  return i < size() && tokens[i].kind == TokenKind::Ident && text_of(i) == word;
}

bool TokenStream::is_ident(uint32_t i) const { return i < size() && tokens[i].kind == TokenKind::Ident; }

bool TokenStream::is_punct(uint32_t i, char c) const {
  return i < size() && tokens[i].kind == TokenKind::Punct && tokens[i].text_len == 1 &&
         text[tokens[i].text_off] == c;
}

bool TokenStream::is_open(uint32_t i) const { return i < size() && tokens[i].kind == TokenKind::Open; }

bool TokenStream::is_open(uint32_t i, Delim d) const { return is_open(i) && tokens[i].delim == d; }

bool TokenStream::is_literal(uint32_t i) const {
  return i < size() && tokens[i].kind == TokenKind::Literal;
}

bool TokenStream::is_lifetime(uint32_t i) const { return is_punct(i, '\'') && is_ident(i + 1); }

uint32_t TokenStream::next(uint32_t i) const {
  if (i >= size()) return size();
  if (tokens[i].kind == TokenKind::Open && tokens[i].match > i && tokens[i].match < size()) {
    return tokens[i].match + 1;
  }
  return i + 1;
}

namespace {

Token make_token(TokenKind kind, uint32_t off, uint32_t len, SpanId span) {
  Token t{};
  t.kind = kind;
  t.delim = Delim::Paren;
  t.spacing = Spacing::Alone;
  t.reserved = 0;
  t.text_off = off;
  t.text_len = len;
  t.span = span;
  t.match = kNoToken;
  return t;
}

}  // namespace

void TokenStream::push_ident(std::string_view word, SpanId span) {
  tokens.push_back(make_token(TokenKind::Ident, static_cast<uint32_t>(text.size()),
                              static_cast<uint32_t>(word.size()), span));
  text.append(word);
}

void TokenStream::push_punct(char c, Spacing spacing, SpanId span) {
  Token t = make_token(TokenKind::Punct, static_cast<uint32_t>(text.size()), 1, span);
  t.spacing = spacing;
  tokens.push_back(t);
  text.push_back(c);
}

void TokenStream::push_literal(std::string_view source, SpanId span) {
  tokens.push_back(make_token(TokenKind::Literal, static_cast<uint32_t>(text.size()),
                              static_cast<uint32_t>(source.size()), span));
  text.append(source);
}

void TokenStream::open(Delim d, SpanId span) {
  Token t = make_token(TokenKind::Open, static_cast<uint32_t>(text.size()), 0, span);
  t.delim = d;
  open_groups_.push_back(size());
  tokens.push_back(t);
}

void TokenStream::close(SpanId span) {
  if (open_groups_.empty()) return;
  uint32_t opener = open_groups_.back();
  open_groups_.pop_back();
  Token t = make_token(TokenKind::Close, static_cast<uint32_t>(text.size()), 0, span);
  t.delim = tokens[opener].delim;
  t.match = opener;
  tokens[opener].match = size();
  tokens.push_back(t);
}

void TokenStream::close_all() {
  while (!open_groups_.empty()) close(kCallSite);
}

void TokenStream::append(const TokenStream& src, Range r) {
  if (r.end > src.size()) r.end = src.size();
  // Depth of groups opened by this copy; closers beyond it belong to groups outside the range.
  size_t depth = 0;
  for (uint32_t i = r.begin; i < r.end; ++i) {
    const Token& t = src.tokens[i];
    switch (t.kind) {
      case TokenKind::Ident:
        push_ident(src.text_of(i), t.span);
        break;
      case TokenKind::Punct:
        tokens.push_back(make_token(TokenKind::Punct, static_cast<uint32_t>(text.size()), t.text_len, t.span));
        tokens.back().spacing = t.spacing;
        text.append(src.text_of(i));
        break;
      case TokenKind::Literal:
        push_literal(src.text_of(i), t.span);
        break;
      case TokenKind::Open:
        open(t.delim, t.span);
        ++depth;
        break;
      case TokenKind::Close:
        if (depth > 0) {
          close(t.span);
          --depth;
        }
        break;
    }
  }
  // A range that ends inside a group is completed with call-site closers.
  while (depth > 0) {
    close(kCallSite);
    --depth;
  }
}

uint32_t first_malformed(const TokenStream& s) {
  std::vector<uint32_t> open;
  for (uint32_t i = 0; i < s.size(); ++i) {
    const Token& t = s[i];
    if (static_cast<size_t>(t.text_off) + t.text_len > s.text.size()) return i;
    if (static_cast<uint8_t>(t.delim) > static_cast<uint8_t>(Delim::None)) return i;
    switch (t.kind) {
      case TokenKind::Ident:
      case TokenKind::Literal:
        if (t.text_len == 0) return i;
        break;
      case TokenKind::Punct:
        if (t.text_len != 1) return i;
        break;
      case TokenKind::Open:
        if (t.match <= i || t.match >= s.size()) return i;
        open.push_back(i);
        break;
      case TokenKind::Close:
        if (open.empty() || open.back() != t.match || s[t.match].match != i || s[t.match].delim != t.delim) {
          return i;
        }
        open.pop_back();
        break;
      default:
        return i;
    }
  }
  return open.empty() ? kNoToken : open.back();
}

void push_str_literal(TokenStream& out, std::string_view value, SpanId span) {
  out.push_literal(quote_string(value), span);
}

void push_usize_literal(TokenStream& out, uint64_t n, SpanId span) {
  std::string s = std::to_string(n);
  s += "usize";
  out.push_literal(s, span);
}

namespace {

bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_ident_char(char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Rust's multi-character operators, longest first, for the template reader's longest match.
constexpr std::array<std::string_view, 24> kOperators = {
    "<<=", ">>=", "...", "..=", "::", "->", "=>", "==", "!=", "<=", ">=", "<<",
    ">>",  "&&",  "||",  "+=",  "-=", "*=", "/=", "%=", "^=", "&=", "|=", "..",
};

}  // namespace

void emit(TokenStream& out, std::string_view tpl, std::initializer_list<Splice> args) {
  size_t i = 0;
  const size_t n = tpl.size();
  while (i < n) {
    char c = tpl[i];
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      ++i;
    } else if (c == 'r' && i + 2 < n && tpl[i + 1] == '#' && is_ident_start(tpl[i + 2])) {
      size_t j = i + 3;
      while (j < n && is_ident_char(tpl[j])) ++j;
      out.push_ident(tpl.substr(i, j - i));
      i = j;
    } else if (tpl.substr(i, 2) == "\xC2\xAB" || tpl.substr(i, 2) == "\xC2\xBB") {
      if (tpl[i + 1] == '\xAB') {
        out.open(Delim::None);
      } else {
        out.close();
      }
      i += 2;
    } else if (is_ident_start(c)) {
      size_t j = i + 1;
      while (j < n && is_ident_char(tpl[j])) ++j;
      out.push_ident(tpl.substr(i, j - i));
      i = j;
    } else if (is_digit(c)) {
      size_t j = i + 1;
      while (j < n && is_ident_char(tpl[j])) ++j;
      out.push_literal(tpl.substr(i, j - i));
      i = j;
    } else if (c == '"') {
      size_t j = i + 1;
      while (j < n && tpl[j] != '"') j += (tpl[j] == '\\') ? 2 : 1;
      if (j >= n) j = n - 1;
      out.push_literal(tpl.substr(i, j + 1 - i));
      i = j + 1;
    } else if (c == '\'' && i + 1 < n && is_ident_start(tpl[i + 1])) {
      out.push_punct('\'', Spacing::Joint);
      size_t j = i + 1;
      while (j < n && is_ident_char(tpl[j])) ++j;
      out.push_ident(tpl.substr(i + 1, j - i - 1));
      i = j;
    } else if (c == '(' || c == '[' || c == '{') {
      out.open(c == '(' ? Delim::Paren : c == '[' ? Delim::Bracket : Delim::Brace);
      ++i;
    } else if (c == ')' || c == ']' || c == '}') {
      out.close();
      ++i;
    } else if (c == '$' && i + 1 < n && is_digit(tpl[i + 1])) {
      size_t k = static_cast<size_t>(tpl[i + 1] - '0');
      if (k < args.size()) {
        const Splice& s = args.begin()[k];
        out.append(*s.src, s.range);
      }
      i += 2;
    } else {
      size_t len = 1;
      for (std::string_view op : kOperators) {
        if (tpl.substr(i, op.size()) == op) {
          len = op.size();
          break;
        }
      }
      for (size_t k = 0; k < len; ++k) {
        out.push_punct(tpl[i + k], k + 1 < len ? Spacing::Joint : Spacing::Alone);
      }
      i += len;
    }
  }
}

std::string to_string(const TokenStream& s) {
  std::string out;
  bool glue = true;  // no blank before the next token
  for (uint32_t i = 0; i < s.size(); ++i) {
    const Token& t = s[i];
    if (t.kind == TokenKind::Open && t.delim == Delim::None) continue;
    if (t.kind == TokenKind::Close && t.delim == Delim::None) continue;
    if (!glue && t.kind != TokenKind::Close) out.push_back(' ');
    glue = false;
    switch (t.kind) {
      case TokenKind::Ident:
      case TokenKind::Literal:
        out.append(s.text_of(i));
        break;
      case TokenKind::Punct:
        out.append(s.text_of(i));
        glue = t.spacing == Spacing::Joint;
        break;
      case TokenKind::Open:
        out.push_back(t.delim == Delim::Paren ? '(' : t.delim == Delim::Bracket ? '[' : '{');
        glue = true;
        break;
      case TokenKind::Close:
        out.push_back(t.delim == Delim::Paren ? ')' : t.delim == Delim::Bracket ? ']' : '}');
        break;
    }
  }
  return out;
}

}  // namespace tarvel
