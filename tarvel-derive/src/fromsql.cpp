#include "fromsql.hpp"

#include <string>
#include <utility>

#include "accepts.hpp"
#include "shape.hpp"

namespace tarvel {

namespace fromsql {

TokenStream new_fromsql_bound(const TokenStream& lifetime) {
  TokenStream segment;
  segment.push_ident("FromSql");
  emit(segment, "<$0>", {Splice::all(lifetime)});
  return new_derive_path(std::move(segment));
}

std::pair<Generics, TokenStream> build_generics(const Generics& source) {
  TokenStream lifetime;
  emit(lifetime, "'a");
  Generics extended = append_generic_bound(source, new_fromsql_bound(lifetime));
  // 'a goes in front of every parameter, the item's own lifetimes included. It is named 'a whatever
  // the item declares; an item with its own 'a gets an impl the compiler refuses.
  extended.leading_lifetime = lifetime;
  return {std::move(extended), std::move(lifetime)};
}

TokenStream transparent_body(const TokenStream& src, uint32_t ident, Range field_ty) {
  TokenStream out;
  emit(out, "<$0 as tarvel_types::FromSql>::from_sql(_type, buf).map($1)",
       {Splice::of(src, field_ty), Splice::token(src, ident)});
  return out;
}

TokenStream domain_body(const TokenStream& src, uint32_t ident, Range field_ty) {
  // A domain's value is read by the field type as it stands: `_type` is handed on unchanged.
  return transparent_body(src, ident, field_ty);
}

TokenStream enum_body(const TokenStream& src, uint32_t ident, const std::vector<Variant>& variants) {
  TokenStream out;
  emit(out, "match std::str::from_utf8(buf)? {");
  for (const Variant& v : variants) {
    TokenStream label;
    push_str_literal(label, v.name);
    emit(out, "$0 => std::result::Result::Ok($1::$2),",
         {Splice::all(label), Splice::token(src, ident), Splice::token(src, v.ident)});
  }
  emit(out,
       "  s => {"
       "    std::result::Result::Err(std::convert::Into::into(format!(\"invalid variant `{}`\", s)))"
       "  }"
       "}");
  return out;
}

TokenStream domain_accepts_body(std::string_view name, const TokenStream& src, Range field_ty) {
  TokenStream tail = accepts::domain_body(name, src, field_ty);
  TokenStream out;
  // The field type may read the value directly; otherwise it must be a domain of the item's name.
  emit(out, "if <$0 as tarvel_types::FromSql>::accepts(type_) { return true; } $1",
       {Splice::of(src, field_ty), Splice::all(tail)});
  return out;
}

namespace {

// Whether the compiler's naming lint takes `name` for snake case: leading and trailing underscores
// aside, no uppercase letter and no `__`. Only ASCII is judged; any other character counts as not
// snake case, which at worst adds an allow that changes nothing.
bool lint_snake_case(std::string_view name) {
  size_t b = name.find_first_not_of('_');
  if (b == std::string_view::npos) return true;
  name = name.substr(b, name.find_last_not_of('_') + 1 - b);
  if (name.find("__") != std::string_view::npos) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace

TokenStream composite_body(const TokenStream& src, uint32_t ident, const std::vector<Field>& fields) {
  // One temporary per field: `__` and the identifier without `r#`, with the identifier's span. The
  // leading `__` keeps them apart from the body's own locals.
  std::vector<TokenStream> temps;
  temps.reserve(fields.size());
  for (const Field& f : fields) {
    TokenStream t;
    std::string text = "__";
    text += unraw(src.text_of(f.ident));
    t.push_ident(text, src[f.ident].span);
    temps.push_back(std::move(t));
  }

  TokenStream out;
  emit(out,
       "let fields = match *_type.kind() {"
       "  tarvel_types::Kind::Composite(ref fields) => fields,"
       "  _ => unreachable!(),"
       "};"
       "let mut buf = buf;"
       "let num_fields = tarvel_types::private::read_be_i32(&mut buf)?;"
       "if num_fields as usize != fields.len() {"
       "  return std::result::Result::Err("
       "    std::convert::Into::into(format!(\"invalid field count: {} vs {}\", num_fields, fields.len())));"
       "}");
  for (size_t i = 0; i < fields.size(); ++i) {
    // The temporary carries the field's span, so the compiler's naming lint would blame the user's
    // field for it even where the user allowed that field's name.
    if (!lint_snake_case(unraw(src.text_of(fields[i].ident)))) emit(out, "#[allow(non_snake_case)]");
    emit(out, "let mut $0 = std::option::Option::None;", {Splice::all(temps[i])});
  }
  emit(out,
       "for field in fields {"
       "  let oid = tarvel_types::private::read_be_i32(&mut buf)? as u32;"
       "  if oid != field.type_().oid() {"
       "    return std::result::Result::Err(std::convert::Into::into(\"unexpected OID\"));"
       "  }"
       "  match field.name() {");
  for (size_t i = 0; i < fields.size(); ++i) {
    TokenStream name;
    push_str_literal(name, fields[i].name);
    emit(out,
         "$0 => {"
         "  $1 = std::option::Option::Some(tarvel_types::private::read_value(field.type_(), &mut buf)?);"
         "}",
         {Splice::all(name), Splice::all(temps[i])});
  }
  emit(out,
       "    _ => unreachable!(),"
       "  }"
       "}"
       "std::result::Result::Ok($0 {",
       {Splice::token(src, ident)});
  for (size_t i = 0; i < fields.size(); ++i) {
    emit(out, "$0: $1.unwrap(),", {Splice::token(src, fields[i].ident), Splice::all(temps[i])});
  }
  emit(out, "})");
  return out;
}

}  // namespace fromsql

Expected<TokenStream> expand_derive_fromsql(DeriveItem item) {
  const TokenStream& src = item.tokens;
  Expected<ItemPlan> plan =
      plan_item(item, "#[derive(FromSql)] may only be applied to structs, single field tuple structs, and enums");
  if (!plan) return std::move(plan.error());
  const Overrides& ov = plan->overrides;

  TokenStream accepts_body;
  TokenStream from_sql_body;
  switch (plan->shape) {
    case Shape::Transparent:
      accepts_body = accepts::transparent_body(src, item.fields[0].ty);
      from_sql_body = fromsql::transparent_body(src, item.ident, item.fields[0].ty);
      break;
    case Shape::Enum: {
      Expected<std::vector<Variant>> variants = parse_variants(item, ov.rename_all);
      if (!variants) return std::move(variants.error());
      accepts_body = accepts::enum_body(plan->name, *variants, ov.allow_mismatch);
      from_sql_body = fromsql::enum_body(src, item.ident, *variants);
      break;
    }
    case Shape::Domain:
      accepts_body = fromsql::domain_accepts_body(plan->name, src, item.fields[0].ty);
      from_sql_body = fromsql::domain_body(src, item.ident, item.fields[0].ty);
      break;
    case Shape::Composite: {
      Expected<std::vector<Field>> fields = parse_fields(item, ov.rename_all);
      if (!fields) return std::move(fields.error());
      accepts_body = accepts::composite_body(plan->name, "FromSql", src, *fields);
      from_sql_body = fromsql::composite_body(src, item.ident, *fields);
      break;
    }
  }

  // The impl declares 'a; the self type, the success type and the where clause are the item's own.
  auto [generics, lifetime] = fromsql::build_generics(item.generics);
  Splice self_ident = Splice::token(src, item.ident);
  Splice a = Splice::all(lifetime);
  TokenStream self_generics;
  print_type_generics(src, item.generics, self_generics);
  Splice self_args = Splice::all(self_generics);

  TokenStream out;
  emit(out, "impl");
  print_impl_generics(src, generics, out);
  emit(out, "tarvel_types::FromSql<$0> for $1 $2", {a, self_ident, self_args});
  print_where_clause(src, item.generics, out);
  emit(out,
       "{"
       "  fn from_sql(_type: &tarvel_types::Type,"
       "              buf: &$0 [u8])"
       "              -> std::result::Result<$1 $2,"
       "                                     std::boxed::Box<dyn std::error::Error +"
       "                                                         std::marker::Sync +"
       "                                                         std::marker::Send>> {"
       "    $3"
       "  }"
       "  fn accepts(type_: &tarvel_types::Type) -> bool {"
       "    $4"
       "  }"
       "}",
       {a, self_ident, self_args, Splice::all(from_sql_body), Splice::all(accepts_body)});
  return out;
}

}  // namespace tarvel
