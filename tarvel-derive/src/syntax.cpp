// The item grammar: the item, its fields and variants, and how the parser fails (see
// syntax_parser.hpp for the parser and the sources that hold the rest of its grammar).
#include "syntax_parser.hpp"

#include <string>
#include <utility>

namespace tarvel::grammar {

std::string too_deep_message() {
  return "the item is nested too deeply for #[derive]: more than " + std::to_string(kMaxDepth) +
         " levels of `<...>`, references, pointers, return types and pasted groups";
}

// Records a failure at the current token: "expected WHAT, found `TOKEN`", or at the end of input
// "unexpected end of input, expected WHAT" blamed at the enclosing closer (else the call site).
bool Parser::fail(std::string_view what) {
  if (error_) return false;
  std::string msg;
  if (at_end()) {
    msg = "unexpected end of input, expected ";
    msg.append(what);
    error_ = closer_ != kNoToken ? Diagnostic::at(s_, closer_, std::move(msg)) : Diagnostic{std::move(msg)};
    return false;
  }
  msg = "expected ";
  msg.append(what);
  msg.append(", found `");
  msg.append(describe(pos_));
  msg.append("`");
  error_ = Diagnostic::at(s_, pos_, std::move(msg));
  return false;
}

bool Parser::fail_here(std::string_view message) {
  if (error_) return false;
  error_ = at_end() ? (closer_ != kNoToken ? Diagnostic::at(s_, closer_, std::string(message))
                                           : Diagnostic{std::string(message)})
                    : Diagnostic::at(s_, pos_, std::string(message));
  return false;
}

std::string Parser::describe(uint32_t i) const {
  const Token& t = s_[i];
  switch (t.kind) {
    case TokenKind::Open:
      return t.delim == Delim::Paren ? "(" : t.delim == Delim::Bracket ? "[" : t.delim == Delim::Brace ? "{" : "<pasted fragment>";
    case TokenKind::Close:
      return t.delim == Delim::Paren ? ")" : t.delim == Delim::Bracket ? "]" : t.delim == Delim::Brace ? "}" : "<end of pasted fragment>";
    default:
      return std::string(s_.text_of(i));
  }
}

namespace {

// The first token that printing a node shows: its first attribute, else its visibility when that
// prints anything, else `fallback`.
uint32_t first_printed(uint32_t begin, uint32_t after_attrs, Range vis, uint32_t fallback) {
  if (after_attrs > begin) return begin;
  if (!vis.empty()) return vis.begin;
  return fallback;
}

}  // namespace

// The fields inside a `{...}` (named) or `(...)` (tuple) field list.
bool Parser::fields(std::vector<FieldDef>& out, bool named) {
  while (!at_end()) {
    FieldDef f;
    uint32_t begin = pos_;
    if (!outer_attrs(f.attrs)) return false;
    uint32_t after_attrs = pos_;
    if (!visibility(f.vis)) return false;
    if (named) {
      if (!any_ident()) return fail("a field name");
      f.ident = pos_++;
      if (!punct(':') || path_sep()) return fail("`:`");
      ++pos_;
    }
    uint32_t t = pos_;
    if (!type(true)) return false;
    f.ty = Range{t, pos_};
    f.whole = Range{first_printed(begin, after_attrs, f.vis, named ? f.ident : t), pos_};
    out.push_back(std::move(f));
    if (eat_punct(',')) continue;
    if (!at_end()) return fail(named ? "`,` or `}`" : "`,` or `)`");
  }
  return true;
}

bool Parser::variants(std::vector<VariantDef>& out) {
  while (!at_end()) {
    VariantDef v;
    uint32_t begin = pos_;
    if (!outer_attrs(v.attrs)) return false;
    uint32_t after_attrs = pos_;
    Range vis;
    if (!visibility(vis)) return false;
    if (!any_ident()) return fail("a variant name");
    v.ident = pos_++;
    if (open(Delim::Brace)) {
      v.shape = FieldsShape::Named;
      v.fields_group = pos_;
      if (!in_group(pos_, [&](Parser& p) { return p.fields(v.fields, true); }, false)) return false;
    } else if (open(Delim::Paren)) {
      v.shape = FieldsShape::Unnamed;
      v.fields_group = pos_;
      if (!in_group(pos_, [&](Parser& p) { return p.fields(v.fields, false); }, false)) return false;
    }
    if (punct('=') && !joint(pos_)) {
      ++pos_;
      if (!expression(v.discriminant)) return false;
    }
    v.whole = Range{first_printed(begin, after_attrs, vis, v.ident), pos_};
    out.push_back(std::move(v));
    if (eat_punct(',')) continue;
    if (!at_end()) return fail("`,` or `}`");
  }
  return true;
}


bool Parser::item(DeriveItem& it) {
  uint32_t begin = pos_;
  if (!outer_attrs(it.attrs)) return false;
  uint32_t after_attrs = pos_;
  if (!visibility(it.vis)) return false;
  if (ident("struct")) {
    it.kind = ItemKind::Struct;
  } else if (ident("enum")) {
    it.kind = ItemKind::Enum;
  } else if (ident("union") && any_ident(pos_ + 1)) {
    it.kind = ItemKind::Union;
  } else {
    return fail("`struct`, `enum` or `union`");
  }
  it.keyword = pos_++;
  if (!any_ident()) return fail("an identifier");
  it.ident = pos_++;
  if (punct('<') && !generic_params(it.generics)) return false;
  if (it.kind == ItemKind::Struct && open(Delim::Paren)) {
    it.shape = FieldsShape::Unnamed;
    it.fields_group = pos_;
    if (!in_group(pos_, [&](Parser& p) { return p.fields(it.fields, false); }, false)) return false;
    if (ident("where") && !where_clause(it.generics)) return false;
    if (!eat_punct(';')) return fail("`;`");
  } else {
    if (ident("where") && !where_clause(it.generics)) return false;
    if (it.kind == ItemKind::Struct && eat_punct(';')) {
      it.shape = FieldsShape::Unit;
    } else if (open(Delim::Brace)) {
      it.fields_group = pos_;
      if (it.kind == ItemKind::Enum) {
        if (!in_group(pos_, [&](Parser& p) { return p.variants(it.variants); }, false)) return false;
      } else {
        it.shape = FieldsShape::Named;
        if (!in_group(pos_, [&](Parser& p) { return p.fields(it.fields, true); }, false)) return false;
      }
    } else {
      return fail(it.kind == ItemKind::Struct ? "`{`, `(` or `;`" : "`{`");
    }
  }
  it.whole = Range{first_printed(begin, after_attrs, it.vis, it.keyword), pos_};
  if (!at_end()) return fail("the end of the item");
  return true;
}

}  // namespace tarvel::grammar

namespace tarvel {

using grammar::Parser;

Expected<DeriveItem> parse_derive_item(TokenStream tokens) {
  if (first_malformed(tokens) != kNoToken) return Diagnostic{"the derive input is not a well-formed token stream"};
  DeriveItem it;
  it.tokens = std::move(tokens);
  Parser p(it.tokens, 0, it.tokens.size(), kNoToken);
  if (!p.item(it)) return p.take_error();
  return it;
}

}  // namespace tarvel
