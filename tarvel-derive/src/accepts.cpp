#include "accepts.hpp"

#include <cstdint>

namespace tarvel::accepts {

namespace {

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

// Accepts the type `name` of kind `m.kind` with exactly `count` members, each taken by one of the
// arms that `arms(out)` appends (any other member falls to `_ => false`). For an enum:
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
template <class Arms>
void strict_body(TokenStream& out, std::string_view name, const Members& m, uint64_t count, Arms arms) {
  emit(out, "if type_.name() !=");
  push_str_literal(out, name);
  emit(out, "{ return false; } match *type_.kind() { ::tarvel_types::Kind::");
  out.push_ident(m.kind);
  emit(out, "(ref");
  out.push_ident(m.list);
  emit(out, ") => { if");
  out.push_ident(m.list);
  emit(out, ".len() !=");
  push_usize_literal(out, count);
  emit(out, "{ return false; }");
  out.push_ident(m.list);
  emit(out, ".iter().all(|");
  out.push_ident(m.each);
  emit(out, "| { match");
  emit(out, m.key);
  emit(out, "{");
  arms(out);
  emit(out,
       "        _ => false,"
       "      }"
       "    })"
       "  }"
       "  _ => false,"
       "}");
}

}  // namespace

void transparent_body(TokenStream& out, const TokenStream& src, Range field_ty) {
  emit(out, "<$0 as ::tarvel_types::ToSql>::accepts(type_)", {Splice::of(src, field_ty)});
}

void domain_body(TokenStream& out, std::string_view name, const TokenStream& src, Range field_ty) {
  emit(out, "if type_.name() !=");
  push_str_literal(out, name);
  // Inside the arm, `type_` is rebound to the domain's underlying type.
  emit(out,
       "{ return false; }"
       "match *type_.kind() {"
       "  ::tarvel_types::Kind::Domain(ref type_) => { <$0 as ::tarvel_types::ToSql>::accepts(type_) }"
       "  _ => false,"
       "}",
       {Splice::of(src, field_ty)});
}

void enum_body(TokenStream& out, std::string_view name, const std::vector<Variant>& variants, bool allow_mismatch) {
  if (allow_mismatch) {
    emit(out, "type_.name() ==");
    push_str_literal(out, name);
    return;
  }
  strict_body(out, name, kEnumMembers, variants.size(), [&](TokenStream& arms) {
    for (const Variant& v : variants) {
      push_str_literal(arms, v.name);
      emit(arms, "=> true,");
    }
  });
}

void composite_body(TokenStream& out, std::string_view name, std::string_view trait_name, const TokenStream& src,
                    const std::vector<Field>& fields) {
  strict_body(out, name, kCompositeMembers, fields.size(), [&](TokenStream& arms) {
    // Each field type is asked through the trait of the implementation being built.
    for (const Field& f : fields) {
      push_str_literal(arms, f.name);
      emit(arms, "=> { <$0 as ::tarvel_types::", {Splice::of(src, f.ty)});
      arms.push_ident(trait_name);
      emit(arms, ">::accepts(f.type_()) }");
    }
  });
}

}  // namespace tarvel::accepts
