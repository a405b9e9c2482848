#include "accepts.hpp"

#include <cstdint>

namespace tarvel::accepts {

namespace {

// One string-literal token with the call-site span, ready to splice.
TokenStream str_literal(std::string_view value) {
  TokenStream s;
  push_str_literal(s, value);
  return s;
}

// One `Nusize` literal with the call-site span, ready to splice.
TokenStream usize_literal(uint64_t n) {
  TokenStream s;
  push_usize_literal(s, n);
  return s;
}

// How the strict body of one database kind names its members: the `Kind` variant, the binding of
// the member list, one member, and the expression (template text) that the arms match.
struct Members {
  std::string_view kind;
  std::string_view list;
  std::string_view each;
  std::string_view key;
};

constexpr Members kEnumMembers{.kind = "Enum", .list = "variants", .each = "v", .key = "&**v"};
constexpr Members kCompositeMembers{.kind = "Composite", .list = "fields", .each = "f", .key = "f.name()"};

// Accepts the type `name` of kind `m.kind` with exactly `count` members, each taken by one of
// `arms` (any other member falls to `_ => false`). For an enum:
//   if type_.name() != "mood" { return false; }
//   match *type_.kind() {
//     ::tarvel_types::Kind::Enum(ref variants) => {
//       if variants.len() != 2usize { return false; }
//       variants.iter().all(|v| { match &**v { <arms> _ => false, } })
//     }
//     _ => false,
//   }
// The member count is checked first, so the scan only has to find each database member among the
// arms; member order plays no part.
TokenStream strict_body(std::string_view name, const Members& m, uint64_t count, const TokenStream& arms) {
  TokenStream lit = str_literal(name);
  TokenStream n = usize_literal(count);
  TokenStream kind;
  kind.push_ident(m.kind);
  TokenStream list;
  list.push_ident(m.list);
  TokenStream each;
  each.push_ident(m.each);
  TokenStream key;
  emit(key, m.key);
  TokenStream out;
  emit(out,
       "if type_.name() != $0 { return false; }"
       "match *type_.kind() {"
       "  ::tarvel_types::Kind::$2(ref $3) => {"
       "    if $3.len() != $1 { return false; }"
       "    $3.iter().all(|$4| {"
       "      match $5 {"
       "        $6"
       "        _ => false,"
       "      }"
       "    })"
       "  }"
       "  _ => false,"
       "}",
       {Splice::all(lit), Splice::all(n), Splice::all(kind), Splice::all(list), Splice::all(each),
        Splice::all(key), Splice::all(arms)});
  return out;
}

}  // namespace

TokenStream transparent_body(const TokenStream& src, Range field_ty) {
  TokenStream out;
  emit(out, "<$0 as ::tarvel_types::ToSql>::accepts(type_)", {Splice::of(src, field_ty)});
  return out;
}

TokenStream domain_body(std::string_view name, const TokenStream& src, Range field_ty) {
  TokenStream lit = str_literal(name);
  TokenStream out;
  // Inside the arm, `type_` is rebound to the domain's underlying type.
  emit(out,
       "if type_.name() != $0 { return false; }"
       "match *type_.kind() {"
       "  ::tarvel_types::Kind::Domain(ref type_) => { <$1 as ::tarvel_types::ToSql>::accepts(type_) }"
       "  _ => false,"
       "}",
       {Splice::all(lit), Splice::of(src, field_ty)});
  return out;
}

TokenStream enum_body(std::string_view name, const std::vector<Variant>& variants, bool allow_mismatch) {
  if (allow_mismatch) {
    TokenStream lit = str_literal(name);
    TokenStream out;
    emit(out, "type_.name() == $0", {Splice::all(lit)});
    return out;
  }
  TokenStream arms;
  for (const Variant& v : variants) {
    TokenStream label = str_literal(v.name);
    emit(arms, "$0 => true,", {Splice::all(label)});
  }
  return strict_body(name, kEnumMembers, variants.size(), arms);
}

TokenStream composite_body(std::string_view name, std::string_view trait_name, const TokenStream& src,
                           const std::vector<Field>& fields) {
  // Each field type is asked through the trait of the implementation being built.
  TokenStream trait_ident;
  trait_ident.push_ident(trait_name);
  TokenStream arms;
  for (const Field& f : fields) {
    TokenStream field_name = str_literal(f.name);
    emit(arms, "$0 => { <$1 as ::tarvel_types::$2>::accepts(f.type_()) }",
         {Splice::all(field_name), Splice::of(src, f.ty), Splice::all(trait_ident)});
  }
  return strict_body(name, kCompositeMembers, fields.size(), arms);
}

}  // namespace tarvel::accepts
