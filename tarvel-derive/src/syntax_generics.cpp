// The grammar of generic parameters and where clauses (see syntax_parser.hpp).
#include "syntax_parser.hpp"

namespace tarvel::grammar {

bool Parser::generic_params(Generics& g) {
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
bool Parser::where_clause(Generics& g) {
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

}  // namespace tarvel::grammar
