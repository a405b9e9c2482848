/*
 * Checks the item parser, the generics printers, the attribute list parser and the string literal
 * decoder against small pieces of source text. Most tests lex a text with lex_ok, hand its tokens
 * to parse_derive_item and then look at the ranges the parsed item holds; the attribute list tests
 * go on to parse_meta_list with the start of the first attribute's arguments. A range is checked
 * in one of two ways: its tokens are copied out and compared by same_tokens, or its spans are
 * mapped back to the source by blamed. The second way needs the Lexed value and the source text to
 * be kept for as long as the item is examined.
 */
#include "syntax.hpp"

#include <string>
#include <vector>

#include "generics.hpp"
#include "support.hpp"

namespace tarvel {
namespace {

using test::blamed;
using test::lex_ok;
using test::same_tokens;

// Ranges in an item are positions in the item's own `tokens`, so the copy is taken from there and
// not from the stream that was lexed.
TokenStream slice(const DeriveItem& it, Range r) {
  TokenStream s;
  s.append(it.tokens, r);
  return s;
}

// Every item form a derive can meet parses, and the pieces land where they belong.
struct ItemCase {
  // The text is also the trace label of its case, so a failure names the item that caused it.
  const char* source;
  ItemKind kind;
  // Compared for structs and unions only. The enum rows fill it with Unit, but an enum has a shape
  // per variant and the loop does not look at this one.
  FieldsShape shape;
  size_t count;  // fields, or variants for an enum
  // Null skips the check. When it is set, `count` must be at least 1, because the loop reads
  // element 0 of the fields or variants.
  const char* first_ty = nullptr;  // the first field's type as printed, or the first discriminant
};

TEST(SyntaxParse, ItemForms) {
  // Several rows sit where two readings are close. In `struct A(pub (u8, u16), pub(crate) u8);`
  // the first parenthesis opens a tuple type and the second belongs to the visibility, so the
  // count is 2 and the first type is `(u8, u16)`. In `foo::<u8, u16>()` and `|a, b| a` the commas
  // belong to the discriminant, so that enum still has 5 variants.
  const ItemCase cases[] = {
      {.source = "struct A;", .kind = ItemKind::Struct, .shape = FieldsShape::Unit, .count = 0},
      {.source = "struct A {}", .kind = ItemKind::Struct, .shape = FieldsShape::Named, .count = 0},
      {.source = "struct A();", .kind = ItemKind::Struct, .shape = FieldsShape::Unnamed, .count = 0},
      {.source = "pub struct A(pub i32);", .kind = ItemKind::Struct, .shape = FieldsShape::Unnamed, .count = 1,
       .first_ty = "i32"},
      {.source = "struct A(pub (u8, u16), pub(crate) u8);", .kind = ItemKind::Struct,
       .shape = FieldsShape::Unnamed, .count = 2, .first_ty = "(u8, u16)"},
      {.source = "pub(in crate::a) struct A<T>(T) where T: Copy;", .kind = ItemKind::Struct,
       .shape = FieldsShape::Unnamed, .count = 1, .first_ty = "T"},
      {.source = "struct A where i32: Copy;", .kind = ItemKind::Struct, .shape = FieldsShape::Unit, .count = 0},
      {.source = "/// doc\n#[derive(Debug)] pub(crate) struct P { pub x: ::std::collections::HashMap<K, V>, y: T }",
       .kind = ItemKind::Struct, .shape = FieldsShape::Named, .count = 2,
       .first_ty = "::std::collections::HashMap<K, V>"},
      {.source = "struct S { a: &'a mut [u8], b: *const T, c: [T; N + 1], d: fn(u8) -> u16, e: ! }",
       .kind = ItemKind::Struct, .shape = FieldsShape::Named, .count = 5, .first_ty = "&'a mut [u8]"},
      {.source = "struct S { a: <T as Iterator>::Item, b: Box<dyn Fn(&str) -> bool + Send + 'static>, }",
       .kind = ItemKind::Struct, .shape = FieldsShape::Named, .count = 2, .first_ty = "<T as Iterator>::Item"},
      {.source = "struct S { a: for<'b> fn(&'b u8), b: unsafe extern \"C\" fn(), c: impl Copy, d: _ }",
       .kind = ItemKind::Struct, .shape = FieldsShape::Named, .count = 4, .first_ty = "for<'b> fn(&'b u8)"},
      {.source = "struct S { a: m!(x, y), b: Vec<Vec<u8>>, c: Option<[u8; { 3 }]>, d: X<-1, 'a, Item = u8> }",
       .kind = ItemKind::Struct, .shape = FieldsShape::Named, .count = 4, .first_ty = "m!(x, y)"},
      {.source = "struct S { r#type: r#type::X<u8>, b: Box<Trait + Send>, c: Tr<Item: Copy>, d: (), }",
       .kind = ItemKind::Struct, .shape = FieldsShape::Named, .count = 4, .first_ty = "r#type::X<u8>"},
      // `dyn` before an absolute path, as generated code writes it.
      {.source = "struct S { a: Box<dyn ::core::any::Any + Send>, b: dyn ::core::fmt::Debug }",
       .kind = ItemKind::Struct, .shape = FieldsShape::Named, .count = 2,
       .first_ty = "Box<dyn ::core::any::Any + Send>"},
      {.source = "union U { a: u32, b: f32 }", .kind = ItemKind::Union, .shape = FieldsShape::Named, .count = 2,
       .first_ty = "u32"},
      {.source = "enum E {}", .kind = ItemKind::Enum, .shape = FieldsShape::Unit, .count = 0},
      {.source = "enum E { A = 1 << 2, B = foo::<u8, u16>(), C = (1, 2).0, D = |a, b| a, E = <X<A, B>>::C, }",
       .kind = ItemKind::Enum, .shape = FieldsShape::Unit, .count = 5, .first_ty = "1 << 2"},
      {.source = "enum E { #[a] A(i32, u8), B { x: i32 }, C {}, D(), r#E = 3 as isize, }", .kind = ItemKind::Enum,
       .shape = FieldsShape::Unit, .count = 5},
      {.source = "struct S<'a, 'b: 'a + , T: ?Sized + for<'c> Fn(&'c T) -> U + Trait<Item = X> + 'a +, "
                 "const N: usize = 3, const M: i8 = -1, const K: u8 = { 1 + 2 }, #[attr] U = i32> "
                 "where T: 'a, for<'d> &'d T: Copy, [T; N]: Sized, { x: T }",
       .kind = ItemKind::Struct, .shape = FieldsShape::Named, .count = 1, .first_ty = "T"},
      // Pasted fragments: `$v:vis` (empty and not), `$t:ty`, `$e:expr`.
      {.source = "«» struct A(«u8»);", .kind = ItemKind::Struct, .shape = FieldsShape::Unnamed, .count = 1,
       .first_ty = "«u8»"},
      {.source = "«pub» struct A { «pub(crate)» x: «Vec<u8>», «» y: i32 }", .kind = ItemKind::Struct,
       .shape = FieldsShape::Named, .count = 2, .first_ty = "«Vec<u8>»"},
      {.source = "enum E { A = «1 + 2», B = «3» }", .kind = ItemKind::Enum, .shape = FieldsShape::Unit, .count = 2,
       .first_ty = "«1 + 2»"},
      {.source = "struct S<T: «Clone» + Copy = «u8»> { x: Option<«T»> }", .kind = ItemKind::Struct,
       .shape = FieldsShape::Named, .count = 1, .first_ty = "Option<«T»>"},
      // A pasted `$l:lifetime` stands wherever a lifetime may: a parameter, its bounds, a reference, a
      // where clause, a binder, a bound and a generic argument, even pasted on again.
      {.source = "struct S<«'a», 'b: «'a» + 'c, T: «'a»> where «'a»: 'b, 'b: ««'a»», for<«'x»> &«'x» T: Copy "
                 "{ x: &«'a» mut Cow<«'b», T>, y: Box<dyn Fn() + «'a»>, z: for<«'y»> fn(&«'y» u8) }",
       .kind = ItemKind::Struct, .shape = FieldsShape::Named, .count = 3, .first_ty = "&«'a» mut Cow<«'b», T>"},
  };
  for (const ItemCase& c : cases) {
    SCOPED_TRACE(c.source);
    Lexed l = lex_ok(c.source);
    Expected<DeriveItem> it = parse_derive_item(l.tokens);
    // A refused case ends the whole test, since the checks below read through `it`. The streamed
    // message is evaluated only on failure, so error() is not called on a successful parse.
    ASSERT_TRUE(it.ok()) << it.error().message;
    EXPECT_EQ(it->kind, c.kind);
    if (c.kind == ItemKind::Enum) {
      EXPECT_EQ(it->variants.size(), c.count);
      if (c.first_ty) {
        // The discriminant range starts after the `=`: `A = 1 << 2` gives `1 << 2`.
        EXPECT_TRUE(same_tokens(slice(*it, it->variants[0].discriminant), c.first_ty));
      }
    } else {
      EXPECT_EQ(it->shape, c.shape);
      EXPECT_EQ(it->fields.size(), c.count);
      if (c.first_ty) {
        // The type range leaves out the visibility, the field name and the colon, but keeps the
        // invisible group of a pasted type: `«» struct A(«u8»);` must give `«u8»`, not `u8`.
        EXPECT_TRUE(same_tokens(slice(*it, it->fields[0].ty), c.first_ty));
      }
    }
    // The whole item is every input token, but for an empty pasted visibility in front.
    EXPECT_EQ(it->whole.end, it->tokens.size());
  }
}

TEST(SyntaxParse, VariantsAndFieldsKeepTheirPieces) {
  // One variant for each shape, plus one with a discriminant, so that a piece stored with the
  // wrong variant shows up.
  const char* src = "enum E { /// first\n #[tarvel(name = \"x\")] A, B(i32, u8), C { x: i32 }, D = 4 }";
  Lexed l = lex_ok(src);
  Expected<DeriveItem> it = parse_derive_item(l.tokens);
  ASSERT_TRUE(it.ok()) << it.error().message;
  const std::vector<VariantDef>& v = it->variants;
  ASSERT_EQ(v.size(), 4u);
  // The doc comment counts as an attribute next to `#[tarvel(...)]`, which makes two.
  EXPECT_EQ(v[0].attrs.size(), 2u);
  // Diagnostic::spanning is used here only to turn a token range into a pair of spans, hence the
  // empty message. The text runs from the start of the doc comment to `A`, line break included,
  // and stops before the comma that separates the variants.
  EXPECT_EQ(blamed(l, src, Diagnostic::spanning(it->tokens, v[0].whole, "")),
            "/// first\n #[tarvel(name = \"x\")] A");
  EXPECT_EQ(v[1].shape, FieldsShape::Unnamed);
  EXPECT_EQ(v[1].fields.size(), 2u);
  EXPECT_EQ(v[2].shape, FieldsShape::Named);
  // `ident` is a token position, so the name is read through the item's stream.
  EXPECT_EQ(it->tokens.text_of(v[2].fields[0].ident), "x");
  // A variant's range takes in its discriminant, unlike the `discriminant` range itself, which
  // would be just `4`.
  EXPECT_EQ(blamed(l, src, Diagnostic::spanning(it->tokens, v[3].whole, "")), "D = 4");
  EXPECT_EQ(it->tokens.text_of(it->ident), "E");
}

TEST(SyntaxParse, AttributeForms) {
  // The three argument forms come first, then two paths that merely end in `tarvel`, then an
  // attribute whose content was pasted as one fragment.
  const char* src = "#[tarvel] #[tarvel = \"x\"] #[tarvel(a, b)] #[::tarvel] #[a::tarvel] #[«tarvel(m)»] struct A;";
  Lexed l = lex_ok(src);
  Expected<DeriveItem> it = parse_derive_item(l.tokens);
  ASSERT_TRUE(it.ok()) << it.error().message;
  const std::vector<Attribute>& a = it->attrs;
  ASSERT_EQ(a.size(), 6u);
  const TokenStream& s = it->tokens;
  EXPECT_TRUE(attr_path_is(s, a[0], "tarvel"));
  EXPECT_TRUE(a[0].args.empty());
  EXPECT_TRUE(attr_path_is(s, a[1], "tarvel"));
  // The arguments include the `=`, so the first token tells the name-value form from the list
  // form.
  EXPECT_TRUE(s.is_punct(a[1].args.begin, '='));
  EXPECT_TRUE(attr_path_is(s, a[2], "tarvel"));
  EXPECT_TRUE(s.is_open(a[2].args.begin, Delim::Paren));
  // Stepping over the parenthesised group from its opening token must land exactly on the end of
  // the arguments: nothing follows the group, and its closing token is inside the range.
  EXPECT_EQ(s.next(a[2].args.begin), a[2].args.end);
  // A leading `::` or a further segment makes it another path, even though its last segment is
  // `tarvel`.
  EXPECT_FALSE(attr_path_is(s, a[3], "tarvel"));
  EXPECT_FALSE(attr_path_is(s, a[4], "tarvel"));
  // The path is recognised through the invisible group around `tarvel(m)`.
  EXPECT_TRUE(attr_path_is(s, a[5], "tarvel"));
  // `content` is what stands between the brackets, path and arguments together, without `#[` and
  // `]`.
  EXPECT_EQ(blamed(l, src, Diagnostic::spanning(s, a[1].content, "")), "tarvel = \"x\"");
}

// Failures name what was expected and blame the offending token.
struct FailCase {
  // Shared by the item failures and the attribute list failures further down.
  const char* source;
  const char* message;
  // When input runs out inside a group, the whole group is blamed, as `{ x }` for a field without
  // a colon. When it runs out at the top level there is no group to point at, and the error falls
  // back to the call site, as for `struct A(i32)` without its semicolon.
  const char* blamed;
};

TEST(SyntaxParse, Failures) {
  const FailCase cases[] = {
      {.source = "fn f() {}", .message = "expected `struct`, `enum` or `union`, found `fn`", .blamed = "fn"},
      {.source = "struct", .message = "unexpected end of input, expected an identifier", .blamed = "<call site>"},
      {.source = "struct A { x }", .message = "unexpected end of input, expected `:`", .blamed = "{ x }"},
      {.source = "struct A { x: }", .message = "unexpected end of input, expected a type", .blamed = "{ x: }"},
      {.source = "struct A { x: i32 y: i32 }", .message = "expected `,` or `}`, found `y`", .blamed = "y"},
      {.source = "struct A(i32)", .message = "unexpected end of input, expected `;`", .blamed = "<call site>"},
      {.source = "struct A; struct B;", .message = "expected the end of the item, found `struct`", .blamed = "struct"},
      {.source = "struct A<T { }", .message = "expected `,` or `>`, found `{`", .blamed = "{ }"},
      {.source = "enum E { A = }", .message = "unexpected end of input, expected an expression", .blamed = "{ A = }"},
      {.source = "enum E { 3 }", .message = "expected a variant name, found `3`", .blamed = "3"},
      {.source = "struct A { x: Vec<u8 }", .message = "unexpected end of input, expected `,` or `>`", .blamed = "{ x: Vec<u8 }"},
      {.source = "#x struct A;", .message = "expected `[` after `#`, found `x`", .blamed = "x"},
      {.source = "struct A<«'a 'b»>(u8);", .message = "expected a generic parameter, found `<pasted fragment>`",
       .blamed = "«'a 'b»"},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.source);
    Lexed l = lex_ok(c.source);
    Expected<DeriveItem> it = parse_derive_item(l.tokens);
    ASSERT_FALSE(it.ok());
    EXPECT_EQ(it.error().message, c.message);
    // The blamed text can be longer than the token in the message: for `struct A<T { }` the
    // message says found `{`, while the blame covers the group `{ }`.
    EXPECT_EQ(blamed(l, c.source, it.error()), c.blamed);
  }
}

// The limit counts the levels the user wrote: kMaxNesting of them parse, one more is refused with
// a message that names the limit and what it counts.
TEST(SyntaxParse, NestingLimitCountsTheUsersLevels) {
  // Wraps `u8` in n levels of generic arguments: n = 2 gives `struct A { x: V<V<u8>> }`.
  auto generics = [](int n) {
    std::string s = "struct A { x: ";
    for (int i = 0; i < n; ++i) s += "V<";
    return s + "u8" + std::string(static_cast<size_t>(n), '>') + " }";
  };
  // One level for each `&`: n = 3 gives `struct A(&&&u8);`.
  auto references = [](int n) { return "struct A(" + std::string(static_cast<size_t>(n), '&') + "u8);"; };
  // Each round adds two levels, a `<` and a `&`, so that both kinds must draw on the same count: n
  // = 4 gives `struct A(V<&V<&u8>>);`. An odd n yields n - 1 levels.
  auto mixed = [](int n) {
    std::string s = "struct A(";
    for (int i = 0; i < n / 2; ++i) s += "V<&";
    return s + "u8" + std::string(static_cast<size_t>(n / 2), '>') + ");";
  };
  // The number comes from kMaxNesting, so the test follows a change of the limit; the wording is
  // fixed here.
  const std::string message = "the item is nested too deeply for #[derive]: more than " +
                              std::to_string(kMaxNesting) +
                              " levels of `<...>`, references, pointers, return types and pasted groups";
  // The unary plus turns the two lambdas, which have different types, into plain function pointers
  // of one type, as the braced list needs. This works only while they capture nothing.
  for (auto make : {+generics, +mixed}) {
    Lexed ok = lex_ok(make(kMaxNesting));
    Expected<DeriveItem> at_limit = parse_derive_item(ok.tokens);
    EXPECT_TRUE(at_limit.ok()) << at_limit.error().message;
    // Two past the limit, not one, because `mixed` halves its argument: with an even limit, one
    // more would round down to exactly the limit and still parse. With an odd limit, two more
    // gives one level too many.
    Lexed deep = lex_ok(make(kMaxNesting + 2));
    Expected<DeriveItem> past = parse_derive_item(deep.tokens);
    ASSERT_FALSE(past.ok());
    EXPECT_EQ(past.error().message, message);
  }
  Lexed refs = lex_ok(references(kMaxNesting));
  EXPECT_TRUE(parse_derive_item(refs.tokens).ok());
  // References add one level at a time, so here the limit is tested at its exact edge.
  Lexed more_refs = lex_ok(references(kMaxNesting + 1));
  ASSERT_FALSE(parse_derive_item(more_refs.tokens).ok());
}

TEST(SyntaxParse, NestingLimitIsADiagnosticNotACrash) {
  // These depths lie far beyond the limit, where a parser that recursed once for each level
  // without counting could exhaust the stack. The test relies on kMaxNesting being below 3000, the
  // smaller of the two depths that must be refused.
  const std::string deep_types = "struct A { x: " + std::string(5000, '&') + "u8 }";
  std::string deep_args = "struct A { x: ";
  for (int i = 0; i < 3000; ++i) deep_args += "V<";
  deep_args += "u8" + std::string(3000, '>') + " }";
  // Parentheses in a discriminant are not among the counted levels, so 4000 of them must still
  // parse.
  std::string deep_enum = "enum E { A = " + std::string(4000, '(') + "1" + std::string(4000, ')') + " }";
  for (const std::string& src : {deep_types, deep_args}) {
    Lexed l = lex_ok(src);
    Expected<DeriveItem> it = parse_derive_item(l.tokens);
    ASSERT_FALSE(it.ok());
    // Only a part of the message is matched; its full text is pinned by the test above.
    EXPECT_NE(it.error().message.find("nested too deeply"), std::string::npos) << it.error().message;
  }
  // A deep group the parser never looks into is simply stepped over.
  Lexed l = lex_ok(deep_enum);
  EXPECT_TRUE(parse_derive_item(l.tokens).ok());
}

// These streams are put together by hand, so the parser meets group structure that does not nest.
// It must refuse them with an error rather than follow a partner that is absent or misplaced.
TEST(SyntaxParse, MalformedStreamIsRefused) {
  TokenStream unclosed;
  unclosed.push_ident("struct");
  unclosed.push_ident("A");
  unclosed.open(Delim::Brace);  // never closed
  EXPECT_FALSE(parse_derive_item(unclosed).ok());

  // `struct A ( [ ) ]`: each pair points back at its partner, but the groups cross.
  TokenStream crossing;
  crossing.push_ident("struct");
  crossing.push_ident("A");
  crossing.open(Delim::Paren);
  crossing.open(Delim::Bracket);
  crossing.close();
  crossing.close();
  // Before the swaps, tokens 2 to 5 are `( [ ] )`, with 2 paired with 5 and 3 with 4. Swapping the
  // partners on both sides pairs 2 with 4 and 3 with 5.
  std::swap(crossing.tokens[2].match, crossing.tokens[3].match);
  std::swap(crossing.tokens[4].match, crossing.tokens[5].match);
  // The closing delimiters are swapped too, so each pair also agrees on its kind. Checking pairs
  // one by one would therefore find nothing wrong; only their order shows that the groups cross.
  std::swap(crossing.tokens[4].delim, crossing.tokens[5].delim);
  EXPECT_FALSE(parse_derive_item(crossing).ok());
}

// Generics print back as impl generics (no defaults, lifetimes first, added bounds last), type
// generics (names only) and the where clause as written.
struct GenericsCase {
  const char* source;
  // Empty means that no tokens at all are printed: `struct P<>` does not give `<>`.
  const char* impl_generics;
  // Attributes, bounds, defaults and the `const` keyword are dropped, so `const N: usize = 3`
  // becomes `N`.
  const char* type_generics;
  // A bare `where` without predicates prints as nothing, while a trailing comma after a predicate
  // is kept.
  const char* where_clause;
};

TEST(SyntaxPrint, Generics) {
  // Commas need care when parameters move. `<T, 'a>` becomes `<'a, T,>`: the lifetime goes first
  // and gains a comma, and T keeps the one written after it. `<'a, T>` is already in order and
  // gains no trailing comma. A colon without bounds, as in `'a: ,`, is dropped.
  const GenericsCase cases[] = {
      {.source = "struct P { x: i32 }", .impl_generics = "", .type_generics = "", .where_clause = ""},
      {.source = "struct P<> where { x: i32 }", .impl_generics = "", .type_generics = "", .where_clause = ""},
      {.source = "struct Pair<T: Clone, U = i32> where U: Copy { left: T, right: U }",
       .impl_generics = "<T: Clone, U>", .type_generics = "<T, U>", .where_clause = "where U: Copy"},
      {.source = "struct P<'b: 'c + 'd, #[a] T: Clone = u8, const N: usize = 3,> where T: 'b, { x: T }",
       .impl_generics = "<'b: 'c + 'd, #[a] T: Clone, const N: usize,>", .type_generics = "<'b, T, N,>",
       .where_clause = "where T: 'b,"},
      {.source = "struct P<T, 'a>(T);", .impl_generics = "<'a, T,>", .type_generics = "<'a, T,>",
       .where_clause = ""},
      {.source = "struct P<'a: , T>(T);", .impl_generics = "<'a, T>", .type_generics = "<'a, T>",
       .where_clause = ""},
  };
  for (const GenericsCase& c : cases) {
    SCOPED_TRACE(c.source);
    Lexed l = lex_ok(c.source);
    Expected<DeriveItem> it = parse_derive_item(l.tokens);
    ASSERT_TRUE(it.ok()) << it.error().message;
    TokenStream impl, ty, wh;
    // With both optional arguments null, the bounds printed are just those in the source.
    print_impl_generics(it->tokens, it->generics, nullptr, nullptr, impl);
    print_type_generics(it->tokens, it->generics, ty);
    print_where_clause(it->tokens, it->generics, wh);
    EXPECT_TRUE(same_tokens(impl, c.impl_generics));
    EXPECT_TRUE(same_tokens(ty, c.type_generics));
    EXPECT_TRUE(same_tokens(wh, c.where_clause));
  }
}

TEST(SyntaxMeta, ListForms) {
  // Not every comma here separates entries: those in `e(f, g)`, `<u8, u16>` and `(1, 2)` belong to
  // one entry. The final comma, which follows a pasted entry, adds none.
  const char* src = "#[tarvel(a, b::c, ::d, e(f, g), h = \"x\", i = foo::<u8, u16>(1, 2), «j = 3»,)] struct A;";
  Lexed l = lex_ok(src);
  Expected<DeriveItem> it = parse_derive_item(l.tokens);
  ASSERT_TRUE(it.ok()) << it.error().message;
  // The second argument is the position of the opening parenthesis, not of the first token inside
  // it.
  Expected<std::vector<MetaItem>> m = parse_meta_list(it->tokens, it->attrs[0].args.begin);
  ASSERT_TRUE(m.ok()) << m.error().message;
  ASSERT_EQ(m->size(), 7u);
  const std::vector<MetaItem>& v = *m;
  // Gives the source text of a range, so the expectations below can be written as they stand in
  // `src`.
  auto show = [&](Range r) { return blamed(l, src, Diagnostic::spanning(it->tokens, r, "")); };
  EXPECT_EQ(v[0].kind, MetaItem::Kind::Path);
  EXPECT_EQ(show(v[1].path), "b::c");
  EXPECT_EQ(show(v[2].path), "::d");
  EXPECT_EQ(v[3].kind, MetaItem::Kind::List);
  EXPECT_EQ(show(v[3].whole), "e(f, g)");
  EXPECT_EQ(v[4].kind, MetaItem::Kind::NameValue);
  EXPECT_EQ(show(v[4].value), "\"x\"");
  // Angle brackets do not form a token group, so the comma between `u8` and `u16` stands at the
  // same level as the separators. Only reading the value as an expression keeps it whole.
  EXPECT_EQ(show(v[5].value), "foo::<u8, u16>(1, 2)");
  EXPECT_EQ(v[6].kind, MetaItem::Kind::NameValue);
  // The pasted entry is opened up: its value is the bare `3`, without the group around `j = 3`.
  EXPECT_EQ(show(v[6].value), "3");
}

// Values of every expression form the compiler parses are read whole, up to the next comma.
TEST(SyntaxMeta, ExpressionValues) {
  // Some of these contain commas of their own, as `|a, b| a + b`. Others, such as `return`, `1..`
  // and `break 'outer`, could take a further operand and must end at the comma instead.
  const char* values[] = {
      "if a { 1 } else if b { 2 } else { 3 }",
      "if (a) { 1 } else { 2 }",
      "match x { A => 1, _ => 2 }",
      "while let Some(x) = it.next() { f(x) }",
      "for x in 0..n { g(x) }",
      "|a, b| a + b",
      "move || -> u8 { 1 }",
      "S { x: 1, y: 2 }.x",
      "a.b().c?.d.0",
      "x.await?",
      "-1",
      "!x && *y || &mut z == ::a::b",
      "..",
      "1..",
      "..=2",
      "a..b",
      "x as u8 + 1 << 2",
      "<T as Tr>::C",
      "<[u8]>::len(&[])",
      "loop { break 5 }",
      "return",
      "break 'outer",
      "'a: loop {}",
      "async move {}",
      "unsafe { f() }",
      "m!(x) + n![y] + o! {z}",
      "foo::<u8, u16>(1)",
      "[1, 2][0]",
      "(1, 2).1",
      "#[attr] 1",
      "«1 + 2» * 3",
      "\"a\"",
  };
  for (const char* value : values) {
    SCOPED_TRACE(value);
    // The `z` behind each value is there to show where reading stops.
    const std::string src = std::string("#[tarvel(k = ") + value + ", z)] struct A;";
    Lexed l = lex_ok(src);
    Expected<DeriveItem> it = parse_derive_item(l.tokens);
    ASSERT_TRUE(it.ok()) << it.error().message;
    Expected<std::vector<MetaItem>> m = parse_meta_list(it->tokens, it->attrs[0].args.begin);
    ASSERT_TRUE(m.ok()) << m.error().message;
    // Exactly two entries, the value and `z`. Splitting at every comma would turn `|a, b| a + b`
    // into two entries and give three.
    ASSERT_EQ(m->size(), 2u);
    EXPECT_EQ(blamed(l, src, Diagnostic::spanning(it->tokens, (*m)[0].value, "")), value);
  }
}

TEST(SyntaxMeta, Failures) {
  // Many rows start with a valid `foo`, which shows that one bad entry refuses the whole list and
  // no partial result is returned.
  const FailCase cases[] = {
      {.source = "#[tarvel(foo, name = )] struct A;",
       .message = "unexpected end of input, expected an expression", .blamed = "(foo, name = )"},
      {.source = "#[tarvel(\"x\")] struct A;", .message = "expected identifier, found `\"x\"`", .blamed = "\"x\""},
      {.source = "#[tarvel(a b)] struct A;", .message = "expected `,`, found `b`", .blamed = "b"},
      {.source = "#[tarvel(name = \"a\" \"b\")] struct A;", .message = "expected `,`, found `\"b\"`",
       .blamed = "\"b\""},
      // A value that is not an expression fails the whole list, as the compiler's parser would.
      {.source = "#[tarvel(foo, name = 1 +)] struct A;",
       .message = "unexpected end of input, expected an expression", .blamed = "(foo, name = 1 +)"},
      {.source = "#[tarvel(foo, name = ;)] struct A;", .message = "expected an expression, found `;`",
       .blamed = ";"},
      {.source = "#[tarvel(foo, name = if)] struct A;",
       .message = "unexpected end of input, expected an expression", .blamed = "(foo, name = if)"},
      {.source = "#[tarvel(foo, x = \"a\" {1})] struct A;", .message = "expected `,`, found `{`",
       .blamed = "{1}"},
      {.source = "#[tarvel(foo, name = if x)] struct A;", .message = "unexpected end of input, expected `{`",
       .blamed = "(foo, name = if x)"},
      {.source = "#[tarvel(foo, name = a.)] struct A;",
       .message = "unexpected end of input, expected a field name", .blamed = "(foo, name = a.)"},
      {.source = "#[tarvel(foo, name = - , x)] struct A;", .message = "expected an expression, found `,`",
       .blamed = ","},
      {.source = "#[tarvel(foo, name = x y)] struct A;", .message = "expected `,`, found `y`", .blamed = "y"},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.source);
    Lexed l = lex_ok(c.source);
    Expected<DeriveItem> it = parse_derive_item(l.tokens);
    // The item itself must parse even with a malformed list, because parse_derive_item does not
    // judge attribute arguments; the error has to come from parse_meta_list.
    ASSERT_TRUE(it.ok()) << it.error().message;
    Expected<std::vector<MetaItem>> m = parse_meta_list(it->tokens, it->attrs[0].args.begin);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().message, c.message);
    EXPECT_EQ(blamed(l, c.source, m.error()), c.blamed);
  }
}

TEST(SyntaxMeta, StringLiteralValues) {
  struct Case {
    const char* expr;
    // Empty optional means that the tokens are not a single plain string literal. That differs
    // from `""`, which is one and has an empty value.
    std::optional<std::string> value;
  };
  // The escape row has `\\n` directly before `\n`: the first gives a backslash and the letter n,
  // the second a line break, so escapes must be consumed from left to right. In the continued
  // line, the backslash, the line break and the four spaces after it vanish, but the space before
  // the backslash stays. The raw string keeps its backslash.
  const Case cases[] = {
      {.expr = R"("plain")", .value = "plain"},
      {.expr = R"("q\"b\\n\n\t\x41\u{e9}\u{1F600}")", .value = "q\"b\\n\n\tA\u00e9\U0001F600"},
      {.expr = "\"line \\\n    continued\"", .value = "line continued"},
      {.expr = R"(r"raw \n")", .value = "raw \\n"},
      {.expr = R"(r#"a "quoted" one"#)", .value = "a \"quoted\" one"},
      {.expr = R"("")", .value = ""},
      {.expr = R"(«"pasted"»)", .value = "pasted"},
      {.expr = R"(b"bytes")", .value = std::nullopt},
      {.expr = "5", .value = std::nullopt},
      {.expr = "true", .value = std::nullopt},
      {.expr = R"("a" "b")", .value = std::nullopt},
      {.expr = R"(c"x")", .value = std::nullopt},
      // A suffix makes it another literal, whatever the quotes hold.
      {.expr = R"("mood"bogus)", .value = std::nullopt},
      {.expr = R"(r#"mood"#bogus)", .value = std::nullopt},
      {.expr = R"(r"mood"_x)", .value = std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    Lexed l = lex_ok(c.expr);
    // The range covers every token, so `"a" "b"` is refused for having two literals, while the
    // invisible group around `"pasted"` is looked through.
    EXPECT_EQ(string_literal_value(l.tokens, Range{0, l.tokens.size()}), c.value);
  }
}

}  // namespace
}  // namespace tarvel
