#include "fromsql.hpp"

#include <string>
#include <utility>

#include "accepts.hpp"
#include "generics.hpp"

namespace tarvel {

namespace fromsql {

TokenStream new_fromsql_bound(const TokenStream& lifetime) {
  TokenStream segment;
  segment.push_ident("FromSql");
  emit(segment, "<$0>", {Splice::all(lifetime)});
  return new_derive_path(std::move(segment));
}

void transparent_body(TokenStream& out, const TokenStream& src, uint32_t ident, Range field_ty) {
  emit(out, "<$0 as tarvel_types::FromSql>::from_sql(_type, buf).map($1)",
       {Splice::of(src, field_ty), Splice::token(src, ident)});
}

void domain_body(TokenStream& out, const TokenStream& src, uint32_t ident, Range field_ty) {
  // A domain's value is read by the field type as a value of the domain's underlying type, as
  // `to_sql` writes it; a type that the field type accepted directly is handed on unchanged.
  // Handing on the domain itself made a composite field reach its body's unreachable arm and an
  // array field refuse the domain as no array.
  emit(out,
       "let type_ = match *_type.kind() {"
       "  tarvel_types::Kind::Domain(ref type_) => type_,"
       "  _ => _type,"
       "};"
       "<$0 as tarvel_types::FromSql>::from_sql(type_, buf).map($1)",
       {Splice::of(src, field_ty), Splice::token(src, ident)});
}

void enum_body(TokenStream& out, const TokenStream& src, uint32_t ident, const std::vector<Variant>& variants) {
  emit(out, "match std::str::from_utf8(buf)? {");
  for (const Variant& v : variants) {
    push_str_literal(out, v.name);
    emit(out, "=> std::result::Result::Ok($0::$1),", {Splice::token(src, ident), Splice::token(src, v.ident)});
  }
  emit(out,
       "  s => {"
       "    std::result::Result::Err(std::convert::Into::into(format!(\"invalid variant `{}`\", s)))"
       "  }"
       "}");
}

void domain_accepts_body(TokenStream& out, std::string_view name, const TokenStream& src, Range field_ty) {
  // The field type may read the value directly; otherwise it must be a domain of the item's name.
  emit(out, "if <$0 as tarvel_types::FromSql>::accepts(type_) { return true; }", {Splice::of(src, field_ty)});
  accepts::domain_body(out, name, src, field_ty);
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

// Appends the field's temporary: `__` and the identifier without `r#`, with the identifier's span.
// The leading `__` keeps it apart from the body's own locals.
void push_temporary(TokenStream& out, const TokenStream& src, const Field& f) {
  std::string text = "__";
  text += unraw(src.text_of(f.ident));
  out.push_ident(text, src[f.ident].span);
}

}  // namespace

void composite_body(TokenStream& out, const TokenStream& src, uint32_t ident, const std::vector<Field>& fields) {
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
  for (const Field& f : fields) {
    // The temporary carries the field's span, so the compiler's naming lint would blame the user's
    // field for it even where the user allowed that field's name.
    if (!lint_snake_case(unraw(src.text_of(f.ident)))) emit(out, "#[allow(non_snake_case)]");
    emit(out, "let mut");
    push_temporary(out, src, f);
    emit(out, "= std::option::Option::None;");
  }
  emit(out,
       "for field in fields {"
       "  let oid = tarvel_types::private::read_be_i32(&mut buf)? as u32;"
       "  if oid != field.type_().oid() {"
       "    return std::result::Result::Err(std::convert::Into::into(\"unexpected OID\"));"
       "  }"
       "  match field.name() {");
  for (const Field& f : fields) {
    push_str_literal(out, f.name);
    emit(out, "=> {");
    push_temporary(out, src, f);
    emit(out, "= std::option::Option::Some(tarvel_types::private::read_value(field.type_(), &mut buf)?); }");
  }
  emit(out,
       "    _ => unreachable!(),"
       "  }"
       "}"
       "std::result::Result::Ok($0 {",
       {Splice::token(src, ident)});
  for (const Field& f : fields) {
    emit(out, "$0:", {Splice::token(src, f.ident)});
    push_temporary(out, src, f);
    emit(out, ".unwrap(),");
  }
  emit(out, "})");
}

Expected<CheckedItem> check(DeriveItem item) {
  return check_item(std::move(item),
                    "#[derive(FromSql)] may only be applied to structs, single field tuple structs, and enums");
}

void generate(TokenStream& out, const CheckedItem& c) {
  const DeriveItem& item = c.item;
  const TokenStream& src = item.tokens;
  // 'a goes in front of every parameter, the item's own lifetimes included. It is named 'a whatever
  // the item declares; an item with its own 'a gets an impl the compiler refuses.
  TokenStream lifetime;
  emit(lifetime, "'a");
  const TokenStream bound = new_fromsql_bound(lifetime);
  const Splice self_ident = Splice::token(src, item.ident);

  // The impl declares 'a; the self type, the success type and the where clause are the item's own.
  emit(out, "impl");
  print_impl_generics(src, item.generics, &lifetime, &bound, out);
  emit(out, "tarvel_types::FromSql<'a> for $0", {self_ident});
  print_type_generics(src, item.generics, out);
  print_where_clause(src, item.generics, out);
  emit(out,
       "{"
       "  fn from_sql(_type: &tarvel_types::Type,"
       "              buf: &'a [u8])"
       "              -> std::result::Result<$0",
       {self_ident});
  print_type_generics(src, item.generics, out);
  emit(out,
       ",                                    std::boxed::Box<dyn std::error::Error +"
       "                                                         std::marker::Sync +"
       "                                                         std::marker::Send>> {");
  switch (c.shape) {
    case Shape::Transparent:
      transparent_body(out, src, item.ident, c.field_ty);
      break;
    case Shape::Enum:
      enum_body(out, src, item.ident, c.variants);
      break;
    case Shape::Domain:
      domain_body(out, src, item.ident, c.field_ty);
      break;
    case Shape::Composite:
      composite_body(out, src, item.ident, c.fields);
      break;
  }
  emit(out,
       "  }"
       "  fn accepts(type_: &tarvel_types::Type) -> bool {");
  switch (c.shape) {
    case Shape::Transparent:
      accepts::transparent_body(out, src, c.field_ty);
      break;
    case Shape::Enum:
      accepts::enum_body(out, c.name, c.variants, c.overrides.allow_mismatch);
      break;
    case Shape::Domain:
      domain_accepts_body(out, c.name, src, c.field_ty);
      break;
    case Shape::Composite:
      accepts::composite_body(out, c.name, "FromSql", src, c.fields);
      break;
  }
  emit(out,
       "  }"
       "}");
}

}  // namespace fromsql

Expected<TokenStream> expand_derive_fromsql(DeriveItem item) {
  Expected<CheckedItem> checked = fromsql::check(std::move(item));
  if (!checked) return std::move(checked.error());
  TokenStream out;
  // The answer is about 14 times the item's size and then some (measured), so that it is built
  // with no reallocation in most cases.
  const TokenStream& src = checked->item.tokens;
  out.reserve(16 * size_t{src.size()} + 1024, 16 * src.text.size() + 4096);
  fromsql::generate(out, *checked);
  return out;
}

}  // namespace tarvel
