#include "tosql.hpp"

#include <string>
#include <utility>

#include "accepts.hpp"
#include "generics.hpp"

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

void transparent_body(TokenStream& out) { emit(out, "tarvel_types::ToSql::to_sql(&self.0, _type, buf)"); }

void enum_body(TokenStream& out, const TokenStream& src, uint32_t ident, const std::vector<Variant>& variants) {
  if (variants.empty()) {
    // No value of an enum without variants exists. The general form would leave `s` without a type
    // (and the code after it unreachable), which does not compile; matching on the uninhabited
    // value alone is the whole body instead.
    emit(out, "match *self {}");
    return;
  }
  emit(out, "let s = match *self {");
  for (const Variant& v : variants) {
    emit(out, "$0::$1 =>", {Splice::token(src, ident), Splice::token(src, v.ident)});
    push_str_literal(out, v.name);
    emit(out, ",");
  }
  // The label's bytes as they are: the runtime library frames the value.
  emit(out,
       "};"
       "buf.extend_from_slice(s.as_bytes());"
       "std::result::Result::Ok(tarvel_types::IsNull::No)");
}

void domain_body(TokenStream& out) {
  // The field is written as the domain's underlying type, not as the domain itself.
  emit(out,
       "let type_ = match *_type.kind() {"
       "  tarvel_types::Kind::Domain(ref type_) => type_,"
       "  _ => unreachable!(),"
       "};"
       "tarvel_types::ToSql::to_sql(&self.0, type_, buf)");
}

void composite_body(TokenStream& out, const TokenStream& src, const std::vector<Field>& fields) {
  if (fields.empty()) {
    // A struct without fields accepts only a composite without attributes, so the loop never runs.
    // The general form would give `r` no type (a name match with only the unreachable arm), which
    // does not compile; the loop body is the unreachable arm alone instead.
    emit(out, kCompositeHead);
    emit(out, "for _ in fields { unreachable!() } std::result::Result::Ok(tarvel_types::IsNull::No)");
    return;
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
    push_str_literal(out, f.name);
    emit(out, "=> tarvel_types::ToSql::to_sql(&self.$0, field.type_(), buf),", {Splice::token(src, f.ident)});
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
}

Expected<CheckedItem> check(DeriveItem item) {
  return check_item(std::move(item),
                    "#[derive(ToSql)] may only be applied to structs, single field tuple structs, and enums");
}

void generate(TokenStream& out, const CheckedItem& c) {
  const DeriveItem& item = c.item;
  const TokenStream& src = item.tokens;
  const TokenStream bound = new_tosql_bound();

  emit(out, "impl");
  print_impl_generics(src, item.generics, nullptr, &bound, out);
  emit(out, "tarvel_types::ToSql for $0", {Splice::token(src, item.ident)});
  print_type_generics(src, item.generics, out);
  print_where_clause(src, item.generics, out);
  // The error type has no `dyn`, which is why the derive crate is built as edition 2018.
  emit(out,
       "{"
       "  fn to_sql(&self,"
       "            _type: &tarvel_types::Type,"
       "            buf: &mut tarvel_types::private::BytesMut)"
       "            -> std::result::Result<tarvel_types::IsNull,"
       "                                   std::boxed::Box<std::error::Error +"
       "                                                   std::marker::Sync +"
       "                                                   std::marker::Send>> {");
  switch (c.shape) {
    case Shape::Transparent:
      transparent_body(out);
      break;
    case Shape::Enum:
      enum_body(out, src, item.ident, c.variants);
      break;
    case Shape::Domain:
      domain_body(out);
      break;
    case Shape::Composite:
      composite_body(out, src, c.fields);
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
      accepts::domain_body(out, c.name, src, c.field_ty);
      break;
    case Shape::Composite:
      accepts::composite_body(out, c.name, "ToSql", src, c.fields);
      break;
  }
  emit(out,
       "  }"
       "  tarvel_types::to_sql_checked!();"
       "}");
}

}  // namespace tosql

Expected<TokenStream> expand_derive_tosql(DeriveItem item) {
  Expected<CheckedItem> checked = tosql::check(std::move(item));
  if (!checked) return std::move(checked.error());
  TokenStream out;
  tosql::generate(out, *checked);
  return out;
}

}  // namespace tarvel
