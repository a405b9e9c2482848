// The lexer against the compiler's token model: every token form, spacing, groups and spans, doc
// comments, every lexing error with the source it blames, and arbitrary bytes.
#include "lexer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "literal.hpp"
#include "support.hpp"
#include "token.hpp"

namespace tarvel {
namespace {

using namespace std::string_view_literals;
using test::blamed;
using test::lex_ok;
using test::source_range;

// One letter per token: i identifier, l literal, j joint and p alone punctuation, o open, c close.
std::string kinds(const TokenStream& s) {
  // Position n in the result stands for token n, so a test can compare the whole string first and
  // then index the stream by counting letters. In "ioipoicpoicc", for example, the first o is
  // token 1 and the last c is token 11.
  std::string out;
  for (uint32_t i = 0; i < s.size(); ++i) {
    switch (s[i].kind) {
      case TokenKind::Ident: out += 'i'; break;
      case TokenKind::Literal: out += 'l'; break;
      case TokenKind::Punct: out += s[i].spacing == Spacing::Joint ? 'j' : 'p'; break;
      case TokenKind::Open: out += 'o'; break;
      case TokenKind::Close: out += 'c'; break;
    }
  }
  return out;
}

// The source text under token i's span.
std::string span_text(const Lexed& l, std::string_view source, uint32_t i) {
  // Passing the same span as start and end narrows the range to this one token. For an opener that
  // is still the whole group, because its span runs through the closer.
  return source_range(l, source, l.tokens[i].span, l.tokens[i].span);
}

// One source that must lex without error. The text and the kinds are both compared because neither
// is enough alone: printed text hides invisible delimiters, and the letters hide the spelling.
struct TokenCase {
  std::string_view source;
  // Printing puts a space between most tokens but none inside a joint run, after a lifetime's
  // quote or just inside brackets, so `1..2` is expected as `1 .. 2` and `f(a)` as `f (a)`.
  std::string_view expected;  // the tokens as to_string prints them
  std::string_view kinds;     // see kinds()
};

// Runs each row through the lexer and checks it twice, by printed text and by kind string. Both
// checks are EXPECT, so one wrong row does not hide the results of the rows after it.
void expect_tokens(const std::vector<TokenCase>& cases) {
  for (const TokenCase& c : cases) {
    // Rows share the same two assertion lines, so the trace is what tells a reader which source
    // failed.
    SCOPED_TRACE(::testing::Message() << "source: " << c.source);
    Lexed l = lex_ok(c.source);
    EXPECT_EQ(to_string(l.tokens), c.expected);
    EXPECT_EQ(kinds(l.tokens), c.kinds);
  }
}

// Literals are kept as written, with escapes undecoded and any suffix attached, so nearly every
// row expects its own source back. The exception is `r###"x"####`: three hashes close the string
// and the fourth becomes a separate `#`, which gives the kinds "lp".
TEST(Lexer, StringAndCharacterLiteralsKeepTheirSourceText) {
  expect_tokens({
      {.source = R"("abc" "a\"b\\" "")", .expected = R"("abc" "a\"b\\" "")", .kinds = "lll"},
      {.source = "\"two\nlines\"", .expected = "\"two\nlines\"", .kinds = "l"},
      {.source = R"("\n \u{1F600} \x7f" "x"suffix)", .expected = R"("\n \u{1F600} \x7f" "x"suffix)", .kinds = "ll"},
      {.source = R"(r"C:\dir\" r#"say "hi""# r##"a "# b"##)", .expected = R"(r"C:\dir\" r#"say "hi""# r##"a "# b"##)",
       .kinds = "lll"},
      // A raw string takes only as many closing `#` as it opened with.
      {.source = R"(r###"x"####)", .expected = R"(r###"x"### #)", .kinds = "lp"},
      {.source = R"(r#""#suffix r"")", .expected = R"(r#""#suffix r"")", .kinds = "ll"},
      {.source = R"(b"bytes\x00\"" br"raw\" br#"r"x"# b'x' b'\'' b'\\')",
       .expected = R"(b"bytes\x00\"" br"raw\" br#"r"x"# b'x' b'\'' b'\\')", .kinds = "llllll"},
      {.source = R"(c"cstr" cr"raw" cr#"r"x"#)", .expected = R"(c"cstr" cr"raw" cr#"r"x"#)", .kinds = "lll"},
      {.source = R"('x' '\n' '\u{1F600}' '\'' '"' '\\' 'x'suffix)",
       .expected = R"('x' '\n' '\u{1F600}' '\'' '"' '\\' 'x'suffix)", .kinds = "lllllll"},
      {.source = "'é' '😀' '«'", .expected = "'é' '😀' '«'", .kinds = "lll"},
  });
}

// The scanner has to look past a dot before it takes it. `2.` at the end of input keeps the dot,
// while `1.foo` gives it up because a name follows. A number takes one fraction at most, so
// `1.5.3` is `1.5`, `.`, `3`. In `0x1e5` the e is a hex digit and starts no exponent, and a minus
// sign is always its own token.
TEST(Lexer, Numbers) {
  expect_tokens({
      {.source = "0 123 1_000 007 3usize", .expected = "0 123 1_000 007 3usize", .kinds = "lllll"},
      {.source = "0xffu8 0o777 0b1010_1010 0xDEAD_beef 0x1e5 0b1i64", .expected = "0xffu8 0o777 0b1010_1010 0xDEAD_beef 0x1e5 0b1i64",
       .kinds = "llllll"},
      {.source = "1.0 1e5 1E5 1.5e-3f64 1e+10 1.0f32 0e0 1_000.000_1", .expected = "1.0 1e5 1E5 1.5e-3f64 1e+10 1.0f32 0e0 1_000.000_1",
       .kinds = "llllllll"},
      {.source = "2. 0.", .expected = "2. 0.", .kinds = "ll"},
      // A dot that a range, a field or a method could start is not part of the number.
      {.source = "1..2", .expected = "1 .. 2", .kinds = "ljpl"},
      {.source = "1..=2", .expected = "1 ..= 2", .kinds = "ljjpl"},
      {.source = "1.foo", .expected = "1 . foo", .kinds = "lpi"},
      {.source = "1.e5 1._x 1.é", .expected = "1 . e5 1 . _x 1 . é", .kinds = "lpilpilpi"},
      {.source = "2.max(1)", .expected = "2 . max (1)", .kinds = "lpiolc"},
      // A tuple index pair reads as one float, as the compiler's lexer reads it.
      {.source = "x.0.1", .expected = "x . 0.1", .kinds = "ipl"},
      {.source = "1.5.3", .expected = "1.5 . 3", .kinds = "lpl"},
      {.source = "-1", .expected = "- 1", .kinds = "pl"},
  });
}

// A name is read to its full length before any quote is considered, so the r that ends `bar"x"`
// does not open a raw string. In `r#a#b` the raw prefix covers one name only; the second `#` is
// punctuation.
TEST(Lexer, Identifiers) {
  expect_tokens({
      {.source = "foo _ _bar Foo9 r#type r#async r#_x", .expected = "foo _ _bar Foo9 r#type r#async r#_x", .kinds = "iiiiiii"},
      {.source = "café 日本語 Ωmega x·y", .expected = "café 日本語 Ωmega x·y", .kinds = "iiii"},
      // Literal prefixes without their quote are identifiers.
      {.source = "r b c br cr rb bc", .expected = "r b c br cr rb bc", .kinds = "iiiiiii"},
      {.source = "r#a#b", .expected = "r#a # b", .kinds = "ipi"},
      {.source = "bar\"x\"", .expected = "bar \"x\"", .kinds = "il"},
  });
  // The raw prefix stays in the token's text, so asking for the plain word `type` answers false.
  // Code that looks for a keyword with is_ident therefore does not mistake `r#type` for that
  // keyword.
  Lexed l = lex_ok("r#type");
  ASSERT_EQ(l.tokens.size(), 1u);
  EXPECT_EQ(l.tokens.text_of(0), "r#type");
  EXPECT_FALSE(l.tokens.is_ident(0, "type"));
}

// A lifetime is two tokens, a joint `'` and then an identifier, while a closed quote is a single
// literal. The scanner must therefore look beyond the name for a second quote: `'a` gives "ji" but
// `'a'` gives "l".
TEST(Lexer, LifetimesAndCharacters) {
  expect_tokens({
      {.source = "'a", .expected = "'a", .kinds = "ji"},
      {.source = "'static '_ 'é 'r#a", .expected = "'static '_ 'é 'r#a", .kinds = "jijijiji"},
      {.source = "<'a, 'b: 'a>", .expected = "< 'a , 'b : 'a >", .kinds = "pjipjipjip"},
      {.source = "&'a T", .expected = "& 'a T", .kinds = "pjii"},
      {.source = "'a: loop {}", .expected = "'a : loop {}", .kinds = "jipioc"},
      // A quote after the name makes a character literal (which the compiler's parser judges).
      {.source = "'a' 'ab' ''' b'a'", .expected = "'a' 'ab' ''' b'a'", .kinds = "llll"},
  });
  // The raw prefix belongs to the name token and not to the quote, so is_lifetime is asked about
  // index 0 and the text `r#a` is found at index 1.
  Lexed l = lex_ok("'r#a");
  ASSERT_EQ(l.tokens.size(), 2u);
  EXPECT_EQ(l.tokens.text_of(1), "r#a");
  EXPECT_TRUE(l.tokens.is_lifetime(0));
}

// Spacing depends on the character right after the token. In `>>=` the first two touch more
// punctuation and are joint, and the last is alone, hence "jjp". A bracket does not count as
// punctuation, so the colon in `x:()` is alone.
TEST(Lexer, PunctuationIsJointWhenPunctuationFollowsDirectly) {
  expect_tokens({
      {.source = "a::b", .expected = "a :: b", .kinds = "ijpi"},
      {.source = "-> => >> >>= .. ...", .expected = "-> => >> >>= .. ...", .kinds = "jpjpjpjjpjpjjp"},
      {.source = "> >", .expected = "> >", .kinds = "pp"},
      {.source = "#!", .expected = "#!", .kinds = "jp"},
      {.source = "$x?;", .expected = "$ x ?;", .kinds = "pijp"},
      {.source = "x:()", .expected = "x : ()", .kinds = "ipoc"},
      // A comment separates like whitespace.
      {.source = "+/**/-", .expected = "+ -", .kinds = "pp"},
      {.source = "+//c\n-", .expected = "+ -", .kinds = "pp"},
      // Lifetimes, literals and doc comments are not punctuation.
      {.source = "&'a", .expected = "& 'a", .kinds = "pji"},
      {.source = "<'a>", .expected = "< 'a >", .kinds = "pjip"},
      {.source = "='x' =\"s\" =1", .expected = "= 'x' = \"s\" = 1", .kinds = "plplpl"},
      {.source = "+/// d\n", .expected = "+ # [doc = \" d\"]", .kinds = "ppoiplc"},
  });
}

// A doc comment becomes the attribute tokens it stands for: `#`, `[`, `doc`, `=`, a string literal
// and `]`, which read "poiplc". The inner form adds a `!` after the `#`. Two comments in a row
// stay two attributes and are not merged.
TEST(Lexer, DocComments) {
  expect_tokens({
      {.source = "/// outer", .expected = R"(# [doc = " outer"])", .kinds = "poiplc"},
      {.source = "//! inner", .expected = R"(# ! [doc = " inner"])", .kinds = "ppoiplc"},
      {.source = "/** block */", .expected = R"(# [doc = " block "])", .kinds = "poiplc"},
      {.source = "/*! inner block */", .expected = R"(# ! [doc = " inner block "])", .kinds = "ppoiplc"},
      {.source = "///", .expected = R"(# [doc = ""])", .kinds = "poiplc"},
      {.source = "/*!*/", .expected = R"(# ! [doc = ""])", .kinds = "ppoiplc"},
      {.source = "///! not inner", .expected = R"(# [doc = "! not inner"])", .kinds = "poiplc"},
      {.source = "/// a\n/// b\nstruct S;", .expected = R"(# [doc = " a"] # [doc = " b"] struct S ;)",
       .kinds = "poiplcpoiplciip"},
      // The text is the comment's, quoted as a string literal.
      {.source = "/// say \"hi\" \\ back\tslash é", .expected = R"(# [doc = " say \"hi\" \\ back\tslash é"])",
       .kinds = "poiplc"},
      {.source = "/**\n * x\n */", .expected = R"(# [doc = "\n * x\n "])", .kinds = "poiplc"},
      {.source = "/** a /* nested */ b */", .expected = R"(# [doc = " a /* nested */ b "])", .kinds = "poiplc"},
      // A CRLF line break reads as LF.
      {.source = "/// a\r\nx", .expected = R"(# [doc = " a"] x)", .kinds = "poiplci"},
      {.source = "/** a\r\n b */", .expected = R"(# [doc = " a\n b "])", .kinds = "poiplc"},
  });
  // The literal is token 4 of the six, after `#`, `[`, `doc` and `=`. The newline that ends the
  // comment is not part of its text.
  Lexed l = lex_ok("/// say \"hi\"\n");
  ASSERT_EQ(l.tokens.size(), 6u);
  // Comparing with quote_string ties the lexer's escaping to that helper, so the two cannot drift
  // apart unnoticed.
  EXPECT_EQ(l.tokens.text_of(4), quote_string(" say \"hi\""));
}

TEST(Lexer, PlainCommentsAndWhitespaceVanish) {
  expect_tokens({
      {.source = "//// four\n/***/ /**/ /*** three */ // plain\n/* plain */ x", .expected = "x", .kinds = "i"},
      {.source = "/* a /* nested */ still comment */ x /* /* */ */", .expected = "x", .kinds = "i"},
      {.source = "// a\rb bare CR is fine outside doc comments\nx", .expected = "x", .kinds = "i"},
      {.source = "a\u0085b\u200Ec\u200Fd\u2028e\u2029f\vg\fh\ri\tj\n", .expected = "a b c d e f g h i j",
       .kinds = "iiiiiiiiii"},
      {.source = "", .expected = "", .kinds = ""},
  });
  // A byte order mark is skipped, and spans still count it.
  std::string_view bom = "\xEF\xBB\xBF" "fn";
  // The source literal is split after the third byte because a hex escape swallows every hex digit
  // that follows it, and the f of `fn` is one.
  Lexed l = lex_ok(bom);
  ASSERT_EQ(l.tokens.size(), 1u);
  EXPECT_EQ(l.tokens.text_of(0), "fn");
  // The mark takes three bytes in UTF-8, so `fn` starts at 3. Span positions are byte offsets into
  // the source as it was given, not into a trimmed copy.
  EXPECT_EQ(l.spans[l.tokens[0].span].lo, 3u);
}

// All the tokens made from one doc comment share the span of the whole comment, since none of them
// has source text of its own. A diagnostic about the generated attribute can then point at the
// comment.
TEST(Lexer, DocCommentTokensCarryTheCommentSpan) {
  std::string_view src = "fn f() {}\n/// d\r\n//! i\n";
  Lexed l = lex_ok(src);
  // The loops below use fixed indices, so the layout is asserted first: six tokens of the
  // function, six of the outer comment at 6 to 11, and seven of the inner one at 12 to 18.
  ASSERT_EQ(kinds(l.tokens), "iiococ" "poiplc" "ppoiplc");
  // The expected text has no `\r`, which shows that the span of a line comment stops before a CRLF
  // line break.
  for (uint32_t i = 6; i < 12; ++i) EXPECT_EQ(span_text(l, src, i), "/// d") << "token " << i;
  for (uint32_t i = 12; i < 19; ++i) EXPECT_EQ(span_text(l, src, i), "//! i") << "token " << i;
}

// Slicing the source by each span must give back the token's own spelling. The quote and the name
// of `'a` have separate spans, while a literal such as `b'x'` is covered by one.
TEST(Lexer, EveryTokenSpansItsSource) {
  std::string_view src = "let s: &'a str = \"hi\"; b'x'";
  Lexed l = lex_ok(src);
  std::vector<std::string> spans;
  for (uint32_t i = 0; i < l.tokens.size(); ++i) spans.push_back(span_text(l, src, i));
  EXPECT_EQ(spans, (std::vector<std::string>{"let", "s", ":", "&", "'", "a", "str", "=", "\"hi\"", ";", "b'x'"}));
}

// The stream is flat, and a group is an opener and a closer that hold each other's index. A reader
// can step over a group by jumping to its match instead of counting brackets.
TEST(Lexer, GroupsPairUpAndTheOpenerSpansTheWholeGroup) {
  std::string_view src = "f(a, [b], {c})";
  Lexed l = lex_ok(src);
  const TokenStream& t = l.tokens;
  ASSERT_EQ(kinds(t), "ioipoicpoicc");
  EXPECT_EQ(to_string(t), "f (a , [b] , {c})");
  // The links must hold in both directions. The tokens are f, (, a, a comma, [, b, ], a comma, {,
  // c, } and ), so the outer pair is 1 and 11 and the bracket pair is 4 and 6.
  EXPECT_EQ(t[1].match, 11u);
  EXPECT_EQ(t[11].match, 1u);
  EXPECT_EQ(t[4].match, 6u);
  EXPECT_EQ(t[6].match, 4u);
  EXPECT_EQ(t[1].delim, Delim::Paren);
  EXPECT_EQ(t[11].delim, Delim::Paren);
  EXPECT_EQ(t[4].delim, Delim::Bracket);
  EXPECT_EQ(t[8].delim, Delim::Brace);
  // Opener and closer are treated differently here: the opener covers the group from end to end,
  // and the closer covers its own character only.
  EXPECT_EQ(span_text(l, src, 1), "(a, [b], {c})");
  EXPECT_EQ(span_text(l, src, 11), ")");
  EXPECT_EQ(span_text(l, src, 4), "[b]");
  EXPECT_EQ(span_text(l, src, 6), "]");
  EXPECT_EQ(span_text(l, src, 8), "{c}");
}

// Guillemets open and close a group with Delim::None. Printing leaves them out, so the text looks
// like `Vec < u8 >`, and only the o and c in the kinds show that the group is there.
TEST(Lexer, InvisibleGroups) {
  std::string_view src = "Vec<«u8»>";
  Lexed l = lex_ok(src);
  const TokenStream& t = l.tokens;
  ASSERT_EQ(kinds(t), "ipoicp");
  EXPECT_EQ(to_string(t), "Vec < u8 >");
  EXPECT_EQ(t[2].delim, Delim::None);
  EXPECT_EQ(t[4].delim, Delim::None);
  EXPECT_EQ(t[2].match, 4u);
  // The span still includes both guillemets although they do not print, so blaming the group shows
  // the text as written.
  EXPECT_EQ(span_text(l, src, 2), "«u8»");
  EXPECT_EQ(span_text(l, src, 4), "»");
}

// Anything that used one stack frame per nesting level would risk overflowing the stack at this
// depth. The test covers brackets, block comments and the unclosed case, each with 100000 levels.
TEST(Lexer, DeepNestingNeedsNoRecursion) {
  const size_t depth = 100000;
  std::string src = std::string(depth, '(') + "x" + std::string(depth, ')');
  Lexed l = lex_ok(src);
  ASSERT_EQ(l.tokens.size(), 2 * depth + 1);
  // There are depth openers, then `x`, then depth closers, so the first opener pairs with the last
  // token, index 2 * depth. The innermost opener is at depth - 1 and spans just `(x)`.
  EXPECT_EQ(l.tokens[0].match, 2 * depth);
  EXPECT_EQ(span_text(l, src, 0), src);
  EXPECT_EQ(span_text(l, src, depth - 1), "(x)");

  std::string nested;
  for (size_t i = 0; i < depth; ++i) nested += "/*";
  for (size_t i = 0; i < depth; ++i) nested += "*/";
  EXPECT_EQ(to_string(lex_ok(nested + "x").tokens), "x");

  // With nothing but openers, the innermost one is blamed. Each `[` is one byte, so the last of
  // them starts at depth - 1.
  Lexed open = lex(std::string(depth, '['));
  ASSERT_TRUE(open.error);
  EXPECT_EQ(open.error->message, "unclosed delimiter `[`");
  EXPECT_EQ(open.spans[open.error->start].lo, depth - 1);
}

// One source that must fail, with the exact message and the exact text it points at. The message
// alone would not show that the diagnostic lands in the right place.
struct ErrorCase {
  std::string_view source;
  std::string_view message;
  std::string_view blamed;  // the source text the diagnostic blames
  // When true, guillemets act as group delimiters. When false, they are characters that start no
  // token, so `«u8»` fails at its first character.
  bool invisible_groups = true;
};

// The blamed text shows how far each scanner got. An open character literal stops before a newline
// or a slash, so `'\x/ comment'` blames only `'\x`. UTF-8 is checked over the whole source before
// any token is read, so `) \xe2\x82` reports the bad bytes and not the stray bracket. Rows holding
// a zero byte need the sv suffix, because a plain literal would end at that byte when converted to
// a view.
TEST(Lexer, ErrorsBlameTheirSource) {
  const std::vector<ErrorCase> cases = {
      // unterminated literals, blamed from their start to where scanning stopped
      {.source = "x = \"abc", .message = "unterminated double quote string", .blamed = "\"abc"},
      {.source = "\"a\\\"", .message = "unterminated double quote string", .blamed = "\"a\\\""},
      {.source = "b\"abc", .message = "unterminated double quote byte string", .blamed = "b\"abc"},
      {.source = "c\"abc", .message = "unterminated C string", .blamed = "c\"abc"},
      {.source = "'\\n", .message = "unterminated character literal", .blamed = "'\\n"},
      {.source = "'", .message = "unterminated character literal", .blamed = "'"},
      {.source = "'\\x/ comment'", .message = "unterminated character literal", .blamed = "'\\x"},
      {.source = "' \nx'", .message = "unterminated character literal", .blamed = "' "},
      {.source = "b'x", .message = "unterminated byte constant", .blamed = "b'x"},
      {.source = "b'", .message = "unterminated byte constant", .blamed = "b'"},
      {.source = "r\"abc", .message = "unterminated raw string", .blamed = "r\"abc"},
      {.source = "r#\"abc\"", .message = "unterminated raw string", .blamed = "r#\"abc\""},
      {.source = "br##\"x\"# y", .message = "unterminated raw string", .blamed = "br##\"x\"# y"},
      {.source = "cr\"x", .message = "unterminated raw string", .blamed = "cr\"x"},
      {.source = "r#", .message = "unterminated raw string", .blamed = "r#"},
      {.source = "r##x\"", .message = "found invalid character; only `#` is allowed in raw string delimitation: x",
       .blamed = "r##x"},
      {.source = "br#é", .message = "found invalid character; only `#` is allowed in raw string delimitation: \\u{e9}",
       .blamed = "br#é"},
      {.source = "cr#\n\"", .message = "found invalid character; only `#` is allowed in raw string delimitation: \\n",
       .blamed = "cr#\n"},
      // comments
      {.source = "/* abc", .message = "unterminated block comment", .blamed = "/* abc"},
      {.source = "/* a /* b */", .message = "unterminated block comment", .blamed = "/* a /* b */"},
      {.source = "/*/", .message = "unterminated block comment", .blamed = "/*/"},
      {.source = "/** doc", .message = "unterminated block doc-comment", .blamed = "/** doc"},
      {.source = "/*! doc", .message = "unterminated block doc-comment", .blamed = "/*! doc"},
      {.source = "/// a\rb", .message = "bare CR not allowed in doc-comment", .blamed = "\r"},
      {.source = "//! a\r", .message = "bare CR not allowed in doc-comment", .blamed = "\r"},
      {.source = "/** a\rb */", .message = "bare CR not allowed in block doc-comment", .blamed = "\r"},
      // delimiters: a stray closer alone, a mismatch from the open group to the closer, an
      // unclosed group at its opener
      {.source = "a )", .message = "unexpected closing delimiter `)`", .blamed = ")"},
      {.source = "(a) }", .message = "unexpected closing delimiter `}`", .blamed = "}"},
      {.source = "a»", .message = "unexpected closing delimiter `»`", .blamed = "»"},
      {.source = "( ]", .message = "mismatched closing delimiter `]`", .blamed = "( ]"},
      {.source = "{ (a }", .message = "mismatched closing delimiter `}`", .blamed = "(a }"},
      {.source = "«a)", .message = "mismatched closing delimiter `)`", .blamed = "«a)"},
      {.source = "{ a", .message = "unclosed delimiter `{`", .blamed = "{"},
      {.source = "{ () [ x", .message = "unclosed delimiter `[`", .blamed = "["},
      {.source = "«a", .message = "unclosed delimiter `«`", .blamed = "«"},
      // the first failure wins
      {.source = "( \"abc", .message = "unterminated double quote string", .blamed = "\"abc"},
      {.source = "a ) \"b", .message = "unexpected closing delimiter `)`", .blamed = ")"},
      // characters that start no token
      {.source = "a \\ b", .message = "unknown start of token: \\", .blamed = "\\"},
      {.source = "`x`", .message = "unknown start of token: `", .blamed = "`"},
      {.source = "a\0b"sv, .message = "unknown start of token: \\u{0}", .blamed = "\0"sv},
      {.source = "a\x7f", .message = "unknown start of token: \\u{7f}", .blamed = "\x7f"},
      {.source = "«u8»", .message = "unknown start of token: \\u{ab}", .blamed = "«", .invisible_groups = false},
      {.source = "x»", .message = "unknown start of token: \\u{bb}", .blamed = "»", .invisible_groups = false},
      // ill-formed UTF-8, found before anything else
      {.source = "a \xff b", .message = "source is not valid UTF-8", .blamed = "\xff"},
      {.source = ") \xe2\x82", .message = "source is not valid UTF-8", .blamed = "\xe2\x82"},
      {.source = "\xc0\xaf", .message = "source is not valid UTF-8", .blamed = "\xc0"},
      {.source = "\xed\xa0\x80", .message = "source is not valid UTF-8", .blamed = "\xed"},
      {.source = "\xf4\x90\x80\x80", .message = "source is not valid UTF-8", .blamed = "\xf4"},
      {.source = "é\x80", .message = "source is not valid UTF-8", .blamed = "\x80"},
      // names that cannot be raw
      {.source = "r#self", .message = "`self` cannot be a raw identifier", .blamed = "r#self"},
      {.source = "x: r#_", .message = "`_` cannot be a raw identifier", .blamed = "r#_"},
      {.source = "r#crate", .message = "`crate` cannot be a raw identifier", .blamed = "r#crate"},
      {.source = "r#Self", .message = "`Self` cannot be a raw identifier", .blamed = "r#Self"},
      {.source = "r#super", .message = "`super` cannot be a raw identifier", .blamed = "r#super"},
      {.source = "&'r#self", .message = "`self` cannot be a raw lifetime", .blamed = "'r#self"},
      {.source = "'1a", .message = "lifetimes cannot start with a number", .blamed = "'1a"},
      // malformed numbers
      {.source = "0x", .message = "no valid digits found for number", .blamed = "0x"},
      {.source = "0b_u8", .message = "no valid digits found for number", .blamed = "0b_u8"},
      {.source = "0o;", .message = "no valid digits found for number", .blamed = "0o"},
      {.source = "1e", .message = "expected at least one digit in exponent", .blamed = "1e"},
      {.source = "1.5e+ 2", .message = "expected at least one digit in exponent", .blamed = "1.5e+"},
      {.source = "1e_f32", .message = "expected at least one digit in exponent", .blamed = "1e_f32"},
      {.source = "0x1.5", .message = "hexadecimal float literal is not supported", .blamed = "0x1.5"},
      {.source = "0o7.0", .message = "octal float literal is not supported", .blamed = "0o7.0"},
      {.source = "0b1e3", .message = "binary float literal is not supported", .blamed = "0b1e3"},
      {.source = "0b102", .message = "invalid digit for a base 2 literal", .blamed = "2"},
      {.source = "0o7_8u8", .message = "invalid digit for a base 8 literal", .blamed = "8"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "source: " << c.source);
    // These sources go to lex directly because failure is the expected outcome here, and because
    // each row chooses its own guillemet setting.
    Lexed l = lex(c.source, LexOptions{.invisible_groups = c.invisible_groups});
    // This has to be an ASSERT since the next lines read the error. If a source lexes after all,
    // the printed tokens show what it was taken for.
    ASSERT_TRUE(l.error) << "lexed as: " << to_string(l.tokens);
    EXPECT_EQ(l.error->message, c.message);
    EXPECT_EQ(blamed(l, c.source, *l.error), c.blamed);
  }
}

// The limit is tested on both sides, with 255 hashes accepted and 256 refused.
TEST(Lexer, RawStringsTakeAtMost255Hashes) {
  std::string ok = "r" + std::string(255, '#') + "\"x\"" + std::string(255, '#');
  EXPECT_EQ(to_string(lex_ok(ok).tokens), ok);

  // The closing side also has 256 hashes, so the string is properly terminated and the count is
  // the only thing wrong with it.
  std::string bad = "r" + std::string(256, '#') + "\"x\"" + std::string(256, '#');
  Lexed l = lex(bad);
  ASSERT_TRUE(l.error);
  EXPECT_EQ(l.error->message,
            "too many `#` symbols: raw strings may be delimited by up to 255 `#` symbols, but found 256");
  // The blame covers the entire literal with its closing hashes, so the scanner reads to the end
  // of the string before it reports the count.
  EXPECT_EQ(blamed(l, bad, *l.error), bad);
}

// What every lexing result promises, failed or not: handles index `spans` and the ranges lie in the
// source; on success groups pair up, each opener spans through its closer, tokens spell their
// source text (doc comments aside), and punctuation is joint exactly when punctuation follows.
::testing::AssertionResult keeps_its_promises(const Lexed& l, std::string_view src) {
  // The id is tested first because the later conditions index the span table with it. An empty
  // span, where lo equals hi, is accepted.
  const auto bad_span = [&](SpanId s) {
    return s >= l.spans.size() || l.spans[s].lo > l.spans[s].hi || l.spans[s].hi > src.size();
  };
  // After a failure nothing is required of the tokens except that to_string can walk them without
  // crashing. The checks on groups, text and spacing below apply to successful results only.
  if (l.error) {
    (void)to_string(l.tokens);
    if (l.error->message.empty()) return ::testing::AssertionFailure() << "empty message";
    if (bad_span(l.error->start) || bad_span(l.error->end)) return ::testing::AssertionFailure() << "bad error span";
    // Start and end may be two different spans, as for a mismatched closer, where one is the
    // opener and the other the closer. Each can be well formed while the pair runs backwards, so
    // the order is checked separately.
    if (l.spans[l.error->start].lo > l.spans[l.error->end].hi) return ::testing::AssertionFailure() << "error span backwards";
    return ::testing::AssertionSuccess();
  }
  const TokenStream& t = l.tokens;
  const auto text = [&](uint32_t i) {
    const SourceSpan& s = l.spans[t[i].span];
    return src.substr(s.lo, s.hi - s.lo);
  };
  const auto in_doc = [&](uint32_t i) { return text(i).substr(0, 2) == "//" || text(i).substr(0, 2) == "/*"; };
  for (uint32_t i = 0; i < t.size(); ++i) {
    const Token& k = t[i];
    // The span is checked before the kind is looked at, since the text helper below slices the
    // source by it.
    if (bad_span(k.span)) return ::testing::AssertionFailure() << "bad span at token " << i;
    switch (k.kind) {
      case TokenKind::Open:
        // The closer must come later, lie inside the stream, point back here and have the same
        // delimiter. The two bounds come first so that the other conditions can index with match.
        // Equal hi values mean that the opener's span ends exactly where its closer ends.
        if (k.match <= i || k.match >= t.size() || t[k.match].kind != TokenKind::Close || t[k.match].match != i ||
            t[k.match].delim != k.delim || l.spans[t[k.match].span].hi != l.spans[k.span].hi) {
          return ::testing::AssertionFailure() << "bad group at token " << i;
        }
        break;
      case TokenKind::Close:
        // An index below i is already inside the stream, so this single comparison is enough to
        // make the lookup valid.
        if (k.match >= i || t[k.match].kind != TokenKind::Open) return ::testing::AssertionFailure() << "bad closer " << i;
        break;
      case TokenKind::Punct: {
        // A lone quote occurs as punctuation only at the start of a lifetime, so the text is
        // enough to tell.
        const bool lifetime = t.text_of(i) == "'";
        const bool next_punct = i + 1 < t.size() && t[i + 1].kind == TokenKind::Punct && t.text_of(i + 1) != "'" &&
                                !in_doc(i + 1) && l.spans[t[i + 1].span].lo == l.spans[k.span].hi;
        // A lifetime's quote is joint although a name follows it. Punctuation generated from a doc
        // comment is alone, even the `#` that comes before a `!`.
        const bool joint = lifetime || (!in_doc(i) && next_punct);
        if ((k.spacing == Spacing::Joint) != joint) return ::testing::AssertionFailure() << "wrong spacing at " << i;
        if (lifetime && !t.is_ident(i + 1)) return ::testing::AssertionFailure() << "lifetime without a name at " << i;
        // Punctuation needs the spelling check below as well, so it continues into the case shared
        // with identifiers and literals.
        [[fallthrough]];
      }
      case TokenKind::Ident:
      case TokenKind::Literal:
        // Doc comment tokens are left out because their span covers the comment while their text
        // is something like `doc` or `=`. Brackets do not reach this check, since an opener's span
        // is its whole group.
        if (!in_doc(i) && t.text_of(i) != text(i)) return ::testing::AssertionFailure() << "text differs at token " << i;
        break;
    }
  }
  return ::testing::AssertionSuccess();
}

// Three kinds of input are tried: truncated real source, random mixes of special fragments, and
// random bytes. The expected tokens are not known for most of them, so only the general promises
// are checked, whether or not the lexer reports an error.
TEST(Lexer, SurvivesArbitraryInput) {
  // Every prefix of a source that uses every token form.
  const std::string sample =
      "//! crate doc\n/// item doc\n#[derive(ToSql)] #[tarvel(rename = \"x\\\"y\")]\n"
      "pub struct S<'a, T: 'a + ?Sized, const N: usize> where T: Fn(&'a u8) -> u16 {\n"
      "  /** field */ r#type: &'a [u8; 0x1f_u8], b: Option<«T»>, /* a /* b */ c */\n"
      "  c: [char; 3] = ['x', '\\n', '\\u{1F600}'], d: f64 = 1.5e-3, e: 1..=2, f: x.0.1,\n"
      "  g: &'static str = r##\"raw \"# str\"##, h: b'\\'' b\"bytes\" br#\"rb\"# c\"c\" cr\"cr\",\n"
      "  i: café, j: '😀', k: 2., l: 0b1010 >>= 1, m: \"suffix\"sfx, n: 'r#raw, \r\n}\n";
  // The full sample has to lex before its prefixes mean much, so this is an ASSERT: a mistake in
  // the sample itself stops the test here.
  ASSERT_TRUE(keeps_its_promises(lex_ok(sample), sample));
  // Both ends are included, from the empty source to the full sample. The lengths count bytes, so
  // some prefixes cut `é` or the emoji in half and end in ill-formed UTF-8, and others stop inside
  // a string, a comment or a group.
  for (size_t n = 0; n <= sample.size(); ++n) {
    std::string_view src = std::string_view(sample).substr(0, n);
    EXPECT_TRUE(keeps_its_promises(lex(src, LexOptions{.invisible_groups = true}), src)) << "prefix " << n;
  }

  // Random runs of the fragments that the scanners treat specially.
  const std::vector<std::string_view> fragments = {
      "'", "\"", "#", "r", "b", "c", "br", "cr", "r#", "/", "*", "/*", "*/", "//", "///", "//!", "/**", "\\",
      "(", ")", "[", "]", "{", "}", "«", "»", "0", "1", "x", "e", "E", "+", "-", ".", "_", "\n", "\r", " ",
      "a", "é", "😀", "\u2028", "!", "=", ">", ":", "u8", "'a", "'\\", "\"#", "0x", "0b", "`", "\t", "\0"sv,
  };
  // The standard fixes the output of mt19937 for a given seed, and the plain remainder below keeps
  // the choices just as repeatable, which the standard distributions do not promise. The byte
  // rounds further down go on with the same generator, so changing the number of rounds or
  // fragments here changes their input too.
  std::mt19937 rng(20240601);
  for (int round = 0; round < 400; ++round) {
    std::string src;
    // Between 0 and 39 fragments, so the empty source can turn up as well.
    const int parts = static_cast<int>(rng() % 40);
    for (int p = 0; p < parts; ++p) src += fragments[rng() % fragments.size()];
    // Alternating the option by round sends guillemets through both paths, as group delimiters in
    // even rounds and as unknown characters in odd ones.
    const bool guillemets = round % 2 == 0;
    EXPECT_TRUE(keeps_its_promises(lex(src, LexOptions{.invisible_groups = guillemets}), src)) << "source: " << src;
  }

  // Random bytes, ill-formed UTF-8 included.
  for (int round = 0; round < 200; ++round) {
    std::string src;
    const int len = static_cast<int>(rng() % 48);
    for (int k = 0; k < len; ++k) src.push_back(static_cast<char>(rng() % 256));
    // The failure names the round and not the source, which may hold unprintable bytes. The fixed
    // seed lets that round be produced again.
    EXPECT_TRUE(keeps_its_promises(lex(src), src)) << "round " << round;
  }
}

}  // namespace
}  // namespace tarvel
