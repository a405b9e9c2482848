// The item grammar a derive meets: the DeriveItem parser over a token stream and the helper-attribute
// meta parser. Printing generics back is generics.hpp's; literal values are literal.hpp's.
//
// Syntax nodes hold token indices into the item's own stream, never copies; "the span of a piece
// of syntax" is its first token's span to its last token's span, and printing a piece back is
// copying its range.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "diagnostic.hpp"
#include "token.hpp"

namespace tarvel {

// An outer attribute `#[...]` (a documentation comment arrives as `#[doc = "..."]`).
struct Attribute {
  // `#` through the bracket group.
  Range whole;
  // The tokens inside the brackets. When the brackets hold nothing but one invisible group (a pasted
  // `$m:meta`), the range is that group's contents.
  Range content;
  // The path at the start of `content`: `a`, `a::b` or `::a`. Empty if content starts otherwise.
  Range path;
  // What follows the path inside `content`: empty, one delimited group (the list form) or `=` and
  // an expression.
  Range args;
};

// A field of a struct, union or variant.
struct FieldDef {
  std::vector<Attribute> attrs;
  // The visibility as written; empty when there is none (or an empty pasted `$v:vis`).
  Range vis;
  // The identifier of a named field; kNoToken for a tuple field.
  uint32_t ident = kNoToken;
  // The declared type as written.
  Range ty;
  // The field as printed: attributes (or visibility, or identifier) through the type.
  Range whole;
};

enum class FieldsShape : uint8_t { Named, Unnamed, Unit };

// An enum variant.
struct VariantDef {
  std::vector<Attribute> attrs;
  uint32_t ident = kNoToken;
  FieldsShape shape = FieldsShape::Unit;
  // The `{...}` or `(...)` field group; kNoToken for a unit variant.
  uint32_t fields_group = kNoToken;
  std::vector<FieldDef> fields;
  // The expression after `=`; empty when the variant has no discriminant.
  Range discriminant;
  // The variant as printed: attributes (documentation comments included), identifier, fields and
  // discriminant.
  Range whole;
};

// One generic parameter as written.
struct GenericParam {
  enum class Kind : uint8_t { Lifetime, Type, Const };
  Kind kind = Kind::Type;
  // Outer attributes before the parameter.
  Range attrs;
  // Lifetime: the apostrophe and its identifier. Type and Const: the identifier.
  Range name;
  // Const: the `const` keyword.
  uint32_t const_kw = kNoToken;
  // The `:` after the name, when written.
  uint32_t colon = kNoToken;
  // Lifetime and Type: the bounds as written, the separating `+` tokens included; the range ends
  // with a `+` when the source has a trailing one.
  Range bounds;
  // Const: the parameter's type.
  Range ty;
  // The default after `=` (the `=` excluded); empty when there is none.
  uint32_t eq = kNoToken;
  Range default_value;
  // The `,` that follows the parameter, when written.
  uint32_t comma = kNoToken;
};

// An item's generic parameters and where clause. Token indices refer to the item's stream, which
// the printing functions take separately.
struct Generics {
  // `<` and `>` around the parameters; kNoToken when the item writes none.
  uint32_t lt = kNoToken;
  uint32_t gt = kNoToken;
  std::vector<GenericParam> params;
  // `where` and its predicates with their punctuation (a trailing comma included). The predicates
  // range is empty when there is no where clause or it holds no predicate.
  uint32_t where_kw = kNoToken;
  Range where_predicates;
};

enum class ItemKind : uint8_t { Struct, Enum, Union };

// A parsed derive input. Owns its token stream; every range below indexes `tokens`.
struct DeriveItem {
  TokenStream tokens;
  std::vector<Attribute> attrs;
  Range vis;
  ItemKind kind = ItemKind::Struct;
  uint32_t keyword = kNoToken;
  uint32_t ident = kNoToken;
  Generics generics;
  // Struct and union: the shape of the field list, its group (kNoToken for a unit struct) and the
  // fields in declaration order.
  FieldsShape shape = FieldsShape::Unit;
  uint32_t fields_group = kNoToken;
  std::vector<FieldDef> fields;
  // Enum: the variants in declaration order.
  std::vector<VariantDef> variants;
  // The whole item as printed: its first attribute (or non-empty visibility, or keyword) through
  // its last token.
  Range whole;
};

// The most levels of nesting the parser descends into. A level is one of the places where the
// grammar nests: a `<...>` list (generic arguments or parameters, a `for<...>` binder, a qualified
// path), the type behind `&` or `*`, a return type after `->`, and an invisible group of a pasted
// fragment that the parser reads the inside of. Each level costs a bounded number of stack frames,
// so the limit bounds the parser's stack use, with a wide margin below where the compiler's own
// thread runs out of stack when it runs the derive; past it the parser reports a Diagnostic
// instead of recursing further. Groups that the parser steps over whole (a tuple type, an array
// type's length) cost nothing, whatever they hold.
inline constexpr int kMaxNesting = 1000;

// Parses a whole derive input: outer attributes, visibility, `struct`/`enum`/`union`, identifier,
// generics with where clause, and body. Nothing may follow the item. A failure is a Diagnostic at
// the offending token (at the enclosing group's closing delimiter, or the call site, when input
// ends too early), with a message of the form "expected ..., found `...`". Nesting beyond
// kMaxNesting levels is refused with a Diagnostic, never by exhausting the stack.
Expected<DeriveItem> parse_derive_item(TokenStream tokens);

// One item of a helper attribute's list: `path`, `path(...)` (any delimiter) or `path = expr`.
struct MetaItem {
  enum class Kind : uint8_t { Path, List, NameValue };
  Kind kind = Kind::Path;
  // The path: identifiers (keywords included) joined by `::`, optionally with a leading `::`.
  Range path;
  // List: the group after the path.
  uint32_t group = kNoToken;
  // NameValue: the `=` and the expression after it.
  uint32_t eq = kNoToken;
  Range value;
  // The item from its path to its last token.
  Range whole;
};

// Parses the contents of group `group_open` as meta items separated by commas (a trailing comma
// and an empty list are allowed). An item that is an invisible group (a pasted `$m:meta`) is read
// as its contents. Any other shape fails with a Diagnostic of its own.
Expected<std::vector<MetaItem>> parse_meta_list(const TokenStream& src, uint32_t group_open);

// The value of `expr` when it is exactly one plain or raw string literal without a suffix (inside
// any number of invisible groups), with escapes resolved; nullopt for a literal with a suffix, byte
// strings, other literals and any other expression.
std::optional<std::string> string_literal_value(const TokenStream& src, Range expr);

// Whether attribute `a`'s path is exactly the single identifier `word`: no leading `::`, one
// segment. A raw identifier names the same identifier (`r#tarvel` is `tarvel`), as the compiler
// reads it.
bool attr_path_is(const TokenStream& src, const Attribute& a, std::string_view word);

// The identifier's text without a raw identifier's `r#` prefix.
std::string_view unraw(std::string_view ident_text);

}  // namespace tarvel
