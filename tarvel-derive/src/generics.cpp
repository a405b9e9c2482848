#include "generics.hpp"

namespace tarvel {
namespace {

// Appends one token (a whole group when it opens one) of `src` to `out`.
void append_token(const TokenStream& src, uint32_t i, TokenStream& out) { out.append(src, Range{i, src.next(i)}); }

// Appends token `i` of `src` when the source wrote it, else the punctuation `c`.
void append_token_or(const TokenStream& src, uint32_t i, char c, TokenStream& out) {
  if (i != kNoToken) {
    append_token(src, i, out);
  } else {
    out.push_punct(c);
  }
}

// Prints `<`, the parameters with lifetimes first (whatever their place in the source), then `>`.
// `leading`, when given, is printed bare in front of all. Each parameter is printed by `param` and
// followed by the source's comma; a comma is inserted after the last lifetime when a further
// parameter follows it without one.
template <class PrintParam>
void print_params(const TokenStream& src, const Generics& g, const TokenStream* leading, TokenStream& out,
                  PrintParam param) {
  append_token_or(src, g.lt, '<', out);
  bool trailing_or_empty = true;
  if (leading) {
    out.append(*leading);
    trailing_or_empty = !g.params.empty();
    if (trailing_or_empty) out.push_punct(',');
  }
  for (bool lifetimes : {true, false}) {
    for (const GenericParam& p : g.params) {
      if ((p.kind == GenericParam::Kind::Lifetime) != lifetimes) continue;
      if (!lifetimes && !trailing_or_empty) {
        out.push_punct(',');
        trailing_or_empty = true;
      }
      param(p);
      if (p.comma != kNoToken) append_token(src, p.comma, out);
      if (lifetimes) trailing_or_empty = p.comma != kNoToken;
    }
  }
  append_token_or(src, g.gt, '>', out);
}

}  // namespace

void print_impl_generics(const TokenStream& src, const Generics& g, const TokenStream* leading_lifetime,
                         const TokenStream* added_bound, TokenStream& out) {
  if (g.params.empty() && !leading_lifetime) return;
  print_params(src, g, leading_lifetime, out, [&](const GenericParam& p) {
    out.append(src, p.attrs);
    switch (p.kind) {
      case GenericParam::Kind::Lifetime:
        out.append(src, p.name);
        if (!p.bounds.empty()) {
          append_token_or(src, p.colon, ':', out);
          out.append(src, p.bounds);
        }
        break;
      case GenericParam::Kind::Type: {
        // The default is left off; the added bound comes last.
        out.append(src, p.name);
        if (p.bounds.empty() && !added_bound) break;
        append_token_or(src, p.colon, ':', out);
        out.append(src, p.bounds);
        if (added_bound) {
          if (!p.bounds.empty() && !src.is_punct(p.bounds.end - 1, '+')) out.push_punct('+');
          out.append(*added_bound);
        }
        break;
      }
      case GenericParam::Kind::Const:
        // The default is left off.
        append_token(src, p.const_kw, out);
        out.append(src, p.name);
        append_token_or(src, p.colon, ':', out);
        out.append(src, p.ty);
        break;
    }
  });
}

void print_type_generics(const TokenStream& src, const Generics& g, TokenStream& out) {
  if (g.params.empty()) return;
  print_params(src, g, nullptr, out, [&](const GenericParam& p) { out.append(src, p.name); });
}

void print_where_clause(const TokenStream& src, const Generics& g, TokenStream& out) {
  if (g.where_predicates.empty() || g.where_kw == kNoToken) return;
  append_token(src, g.where_kw, out);
  out.append(src, g.where_predicates);
}

}  // namespace tarvel
