#include "tosql.hpp"

#include <string>
#include <utility>

#include "accepts.hpp"
#include "shape.hpp"

namespace tarvel {

namespace tosql {

namespace {

// The start of every composite `to_sql` body: the database type's attributes and their count.
constexpr std::string_view kCompositeHead =
    "let fields = match *_type.kind() {"
    "  tarvel_types::Kind::Composite(ref fields) => fields,"
    "  _ => unreachable!(),"
    "};"
    "buf.extend_from_slice(&(fields.len() as i32).to_be_bytes());";

}  // namespace

TokenStream new_tosql_bound() {
  TokenStream segment;
  segment.push_ident("ToSql");
  return new_derive_path(std::move(segment));
}

TokenStream transparent_body() {
  TokenStream out;
  emit(out, "tarvel_types::ToSql::to_sql(&self.0, _type, buf)");
  return out;
}

TokenStream enum_body(const TokenStream& src, uint32_t ident, const std::vector<Variant>& variants) {
  TokenStream out;
  if (variants.empty()) {
    // No value of an enum without variants exists. The general form would leave `s` without a type
    // (and the code after it unreachable), which does not compile; matching on the uninhabited
    // value alone is the whole body instead.
    emit(out, "match *self {}");
    return out;
  }
  emit(out, "let s = match *self {");
  for (const Variant& v : variants) {
    TokenStream label;
    push_str_literal(label, v.name);
    emit(out, "$0::$1 => $2,", {Splice::token(src, ident), Splice::token(src, v.ident), Splice::all(label)});
  }
  // The label's bytes as they are: the runtime library frames the value.
  emit(out,
       "};"
       "buf.extend_from_slice(s.as_bytes());"
       "std::result::Result::Ok(tarvel_types::IsNull::No)");
  return out;
}

TokenStream domain_body() {
  TokenStream out;
  // The field is written as the domain's underlying type, not as the domain itself.
  emit(out,
       "let type_ = match *_type.kind() {"
       "  tarvel_types::Kind::Domain(ref type_) => type_,"
       "  _ => unreachable!(),"
       "};"
       "tarvel_types::ToSql::to_sql(&self.0, type_, buf)");
  return out;
}

TokenStream composite_body(const TokenStream& src, const std::vector<Field>& fields) {
  TokenStream out;
  if (fields.empty()) {
    // A struct without fields accepts only a composite without attributes, so the loop never runs.
    // The general form would give `r` no type (a name match with only the unreachable arm), which
    // does not compile; the loop body is the unreachable arm alone instead.
    emit(out, kCompositeHead);
    emit(out, "for _ in fields { unreachable!() } std::result::Result::Ok(tarvel_types::IsNull::No)");
    return out;
  }
  // Field count, then per database attribute (in the database type's order): oid, a 4-byte length
  // placeholder, the value written straight into `buf`, and the length patched in afterwards.
  emit(out, kCompositeHead);
  emit(out,
       "for field in fields {"
       "  buf.extend_from_slice(&field.type_().oid().to_be_bytes());"
       "  let base = buf.len();"
       "  buf.extend_from_slice(&[0; 4]);"
       "  let r = match field.name() {");
  for (const Field& f : fields) {
    TokenStream name;
    push_str_literal(name, f.name);
    emit(out, "$0 => tarvel_types::ToSql::to_sql(&self.$1, field.type_(), buf),",
         {Splice::all(name), Splice::token(src, f.ident)});
  }
  emit(out,
       "    _ => unreachable!(),"
       "  };"
       "  let count = match r? {"
       "    tarvel_types::IsNull::Yes => -1,"
       "    tarvel_types::IsNull::No => {"
       "      let len = buf.len() - base - 4;"
       "      if len > i32::max_value() as usize {"
       "        return std::result::Result::Err("
       "          std::convert::Into::into(\"value too large to transmit\"));"
       "      }"
       "      len as i32"
       "    }"
       "  };"
       "  buf[base..base + 4].copy_from_slice(&count.to_be_bytes());"
       "}"
       "std::result::Result::Ok(tarvel_types::IsNull::No)");
  return out;
}

}  // namespace tosql

Expected<TokenStream> expand_derive_tosql(DeriveItem item) {
  const TokenStream& src = item.tokens;
  Expected<ItemPlan> plan =
      plan_item(item, "#[derive(ToSql)] may only be applied to structs, single field tuple structs, and enums");
  if (!plan) return std::move(plan.error());
  const Overrides& ov = plan->overrides;

  TokenStream accepts_body;
  TokenStream to_sql_body;
  switch (plan->shape) {
    case Shape::Transparent:
      accepts_body = accepts::transparent_body(src, item.fields[0].ty);
      to_sql_body = tosql::transparent_body();
      break;
    case Shape::Enum: {
      Expected<std::vector<Variant>> variants = parse_variants(item, ov.rename_all);
      if (!variants) return std::move(variants.error());
      accepts_body = accepts::enum_body(plan->name, *variants, ov.allow_mismatch);
      to_sql_body = tosql::enum_body(src, item.ident, *variants);
      break;
    }
    case Shape::Domain:
      accepts_body = accepts::domain_body(plan->name, src, item.fields[0].ty);
      to_sql_body = tosql::domain_body();
      break;
    case Shape::Composite: {
      Expected<std::vector<Field>> fields = parse_fields(item, ov.rename_all);
      if (!fields) return std::move(fields.error());
      accepts_body = accepts::composite_body(plan->name, "ToSql", src, *fields);
      to_sql_body = tosql::composite_body(src, *fields);
      break;
    }
  }

  Generics generics = append_generic_bound(item.generics, tosql::new_tosql_bound());

  TokenStream out;
  emit(out, "impl");
  print_impl_generics(src, generics, out);
  emit(out, "tarvel_types::ToSql for $0", {Splice::token(src, item.ident)});
  print_type_generics(src, generics, out);
  print_where_clause(src, generics, out);
  // The error type has no `dyn`, which is why the derive crate is built as edition 2018.
  emit(out,
       "{"
       "  fn to_sql(&self,"
       "            _type: &tarvel_types::Type,"
       "            buf: &mut tarvel_types::private::BytesMut)"
       "            -> std::result::Result<tarvel_types::IsNull,"
       "                                   std::boxed::Box<std::error::Error +"
       "                                                   std::marker::Sync +"
       "                                                   std::marker::Send>> {"
       "    $0"
       "  }"
       "  fn accepts(type_: &tarvel_types::Type) -> bool {"
       "    $1"
       "  }"
       "  tarvel_types::to_sql_checked!();"
       "}",
       {Splice::all(to_sql_body), Splice::all(accepts_body)});
  return out;
}

}  // namespace tarvel
