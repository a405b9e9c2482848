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
  TokenStream lit = str_literal(name);
  TokenStream out;
  if (allow_mismatch) {
    emit(out, "type_.name() == $0", {Splice::all(lit)});
    return out;
  }
  TokenStream count = usize_literal(variants.size());
  // The label count is checked first, so the scan below only has to find each database label among
  // the variants' names; label order plays no part.
  emit(out,
       "if type_.name() != $0 { return false; }"
       "match *type_.kind() {"
       "  ::tarvel_types::Kind::Enum(ref variants) => {"
       "    if variants.len() != $1 { return false; }"
       "    variants.iter().all(|v| {"
       "      match &**v {",
       {Splice::all(lit), Splice::all(count)});
  for (const Variant& v : variants) {
    TokenStream label = str_literal(v.name);
    emit(out, "$0 => true,", {Splice::all(label)});
  }
  emit(out,
       "        _ => false,"
       "      }"
       "    })"
       "  }"
       "  _ => false,"
       "}");
  return out;
}

TokenStream composite_body(std::string_view name, std::string_view trait_name, const TokenStream& src,
                           const std::vector<Field>& fields) {
  TokenStream lit = str_literal(name);
  TokenStream count = usize_literal(fields.size());
  // Each field type is asked through the trait of the implementation being built.
  TokenStream trait_ident;
  trait_ident.push_ident(trait_name);
  TokenStream out;
  emit(out,
       "if type_.name() != $0 { return false; }"
       "match *type_.kind() {"
       "  ::tarvel_types::Kind::Composite(ref fields) => {"
       "    if fields.len() != $1 { return false; }"
       "    fields.iter().all(|f| {"
       "      match f.name() {",
       {Splice::all(lit), Splice::all(count)});
  for (const Field& f : fields) {
    TokenStream field_name = str_literal(f.name);
    emit(out, "$0 => { <$1 as ::tarvel_types::$2>::accepts(f.type_()) }",
         {Splice::all(field_name), Splice::of(src, f.ty), Splice::all(trait_ident)});
  }
  emit(out,
       "        _ => false,"
       "      }"
       "    })"
       "  }"
       "  _ => false,"
       "}");
  return out;
}

}  // namespace tarvel::accepts
