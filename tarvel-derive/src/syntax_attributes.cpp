// The grammar of attributes, visibility and helper-attribute meta lists (see syntax_parser.hpp),
// and the meta-list and literal helpers of syntax.hpp.
#include "syntax_parser.hpp"

#include <string>
#include <utility>

#include "literal.hpp"

namespace tarvel::grammar {

bool Parser::outer_attrs(std::vector<Attribute>& out) {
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
bool Parser::pasted_visibility(uint32_t at) const {
  if (!open(Delim::None, at)) return false;
  uint32_t close = s_[at].match;
  return close == at + 1 || s_.is_ident(at + 1, "pub") || s_.is_ident(at + 1, "crate");
}

bool Parser::visibility(Range& out) {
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

bool Parser::meta_item(std::vector<MetaItem>& out) {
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

bool Parser::meta_list(std::vector<MetaItem>& out) {
  while (!at_end()) {
    if (!meta_item(out)) return false;
    if (eat_punct(',')) continue;
    if (!at_end()) return fail("`,`");
  }
  return true;
}

}  // namespace tarvel::grammar

namespace tarvel {

using grammar::Parser;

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
