#include "overrides.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace tarvel {
namespace {

// Whether `path` is exactly the single identifier `word` (so `Name`, `r#name` and `x::name` are not
// `name`).
bool path_is(const TokenStream& src, Range path, std::string_view word) {
  return path.size() == 1 && src.is_ident(path.begin, word);
}

// Whether the attribute is in list form: its path is followed by exactly one delimited group, of any
// delimiter.
bool is_list_form(const TokenStream& src, const Attribute& a) {
  return !a.args.empty() && src.is_open(a.args.begin) && src.next(a.args.begin) == a.args.end;
}

// The message for a `rename_all` value that names no rule: every accepted name, quoted, in order.
std::string invalid_rule_message() {
  std::string message = "invalid rename_all rule, expected one of: ";
  for (size_t i = 0; i < RENAME_RULES.size(); ++i) {
    if (i > 0) message += ", ";
    message += '"';
    message += RENAME_RULES[i];
    message += '"';
  }
  return message;
}

// Reads one flag word into `out`; `transparent` and `allow_mismatch` exclude each other, and the
// one met second is blamed.
Status apply_path(const TokenStream& src, const MetaItem& item, Overrides& out) {
  if (path_is(src, item.path, "transparent")) {
    if (out.allow_mismatch) {
      return Diagnostic::spanning(src, item.path,
                                  "#[tarvel(allow_mismatch)] is not allowed with #[tarvel(transparent)]");
    }
    out.transparent = true;
    return success();
  }
  if (path_is(src, item.path, "allow_mismatch")) {
    if (out.transparent) {
      return Diagnostic::spanning(src, item.path,
                                  "#[tarvel(transparent)] is not allowed with #[tarvel(allow_mismatch)]");
    }
    out.allow_mismatch = true;
    return success();
  }
  return Diagnostic::spanning(src, item.path, "unknown override");
}

// Reads one `key = value` into `out`. The checks run in a fixed order: a `rename_all` outside a
// container first, then an unknown key, then a value that is not a string literal, then an unknown
// rule name.
Status apply_name_value(const TokenStream& src, const MetaItem& item, bool container, Overrides& out) {
  const bool is_name = path_is(src, item.path, "name");
  const bool is_rename_all = path_is(src, item.path, "rename_all");
  if (is_rename_all && !container) {
    return Diagnostic::spanning(src, item.path, "rename_all is a container attribute");
  }
  if (!is_name && !is_rename_all) return Diagnostic::spanning(src, item.path, "unknown override");
  std::optional<std::string> value = string_literal_value(src, item.value);
  if (!value) return Diagnostic::spanning(src, item.value, "expected a string literal");
  if (is_name) {
    out.name = std::move(*value);
    return success();
  }
  std::optional<RenameRule> rule = RenameRule::from_str(*value);
  if (!rule) return Diagnostic::spanning(src, item.value, invalid_rule_message());
  out.rename_all = *rule;
  return success();
}

Status apply(const TokenStream& src, const MetaItem& item, bool container, Overrides& out) {
  switch (item.kind) {
    case MetaItem::Kind::Path:
      return apply_path(src, item, out);
    case MetaItem::Kind::NameValue:
      return apply_name_value(src, item, container, out);
    case MetaItem::Kind::List:
      break;
  }
  return Diagnostic::spanning(src, item.whole, "unknown attribute");
}

}  // namespace

Expected<Overrides> Overrides::extract(const TokenStream& src, const std::vector<Attribute>& attrs,
                                       bool container) {
  Overrides out;
  for (const Attribute& a : attrs) {
    if (!attr_path_is(src, a, "tarvel")) continue;
    if (!is_list_form(src, a)) return Diagnostic::spanning(src, a.content, "expected a #[tarvel(...)]");
    // The whole list is parsed before any item is read, so a malformed item anywhere in it is
    // reported as a parse failure rather than as a bad setting before it.
    Expected<std::vector<MetaItem>> items = parse_meta_list(src, a.args.begin);
    if (!items) return std::move(items.error());
    for (const MetaItem& item : *items) {
      Status s = apply(src, item, container, out);
      if (!s) return std::move(s.error());
    }
  }
  return out;
}

}  // namespace tarvel
