// tarvel-corpus: checks the item parser against real Rust code. It lexes every .rs file under the
// given paths, finds every `struct`, `enum` and `union` item at any nesting level of the token
// stream, parses each one with the parser the derives use, and reports every item that fails.
//
//   tarvel-corpus [--derive] [--write-items DIR] [--quiet] PATH...
//
// An item is its outer attributes, visibility, keyword, name, generics, where clause and body: it
// ends after its body's `{...}` group or at its `;`. Code inside macros is tried too, except what is
// a template rather than an item: inside a macro definition (`macro_rules!`, `macro`) or a macro
// call, an item whose tokens hold a `$` or a `#` that starts no attribute (a quasi-quote's
// interpolation) is skipped, and a keyword counts only when a name and then generics, a where clause
// or a body (`<`, `where`, `{`, and for a struct `(` or `;`) follow it. The same holds for `union`
// everywhere, which is an identifier otherwise.
//
// A macro call's input need not be Rust at all (`types! { pub struct m128(4 x f32); }`), so an
// item there that does not parse is listed as a note and does not count as a failure. Items in a
// macro definition's body without fragments are transcribed as they are, so they count.
//
// --derive also runs both derives on every item that parses and checks that each answer is a
// well-formed token stream and that no engine invariant failed (a crash check; the derives'
// diagnostics are not failures, their internal errors are).
// --write-items writes every item's source text to DIR, one file each, as fuzzing seeds.
//
// Exit status: 0 when every file lexed and every item parsed, 1 otherwise, 2 on a usage error.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "diagnostic.hpp"
#include "lexer.hpp"
#include "lib.hpp"
#include "syntax.hpp"
#include "token.hpp"
#include "utf8.hpp"

namespace {

namespace fs = std::filesystem;
using tarvel::Delim;
using tarvel::Diagnostic;
using tarvel::Lexed;
using tarvel::Range;
using tarvel::SpanId;
using tarvel::TokenKind;
using tarvel::TokenStream;

constexpr const char* kUsage =
    "usage: tarvel-corpus [--derive] [--write-items DIR] [--quiet] PATH...\n"
    "Parses every struct, enum and union item in the .rs files under PATH with the derive's item\n"
    "parser and reports each one that fails.\n";

struct Options {
  bool derive = false;
  bool quiet = false;
  std::optional<fs::path> write_items;
};

struct Totals {
  size_t files = 0;
  size_t lex_failures = 0;
  size_t items = 0;
  size_t parsed = 0;
  size_t failures = 0;
  size_t macro_input_items = 0;
  size_t macro_input_unparsed = 0;
  size_t templates = 0;
  size_t expanded = 0;
  size_t refused = 0;
  size_t malformed_answers = 0;
};

// Where a group of tokens sits: inside a macro definition, inside a macro call's input, inside an
// attribute.
struct Context {
  bool macro_def = false;
  bool macro_call = false;
  bool attribute = false;
};

// Byte offsets to 1-based lines and columns (columns count characters).
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {
    starts_.push_back(0);
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') starts_.push_back(i + 1);
    }
  }
  std::string where(size_t offset) const {
    const size_t line = static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), offset) - starts_.begin());
    size_t column = 1;
    for (size_t i = starts_[line - 1]; i < offset && i < text_.size(); ++i) {
      column += tarvel::utf8::is_continuation(text_[i]) ? 0 : 1;
    }
    return std::to_string(line) + ":" + std::to_string(column);
  }

 private:
  std::string_view text_;
  std::vector<size_t> starts_;
};

bool read_file(const fs::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

class FileCheck {
 public:
  FileCheck(const fs::path& path, std::string_view source, const Lexed& lexed, const Options& options, Totals& totals)
      : path_(path.string()), source_(source), lexed_(lexed), s_(lexed.tokens), options_(options), totals_(totals),
        lines_(source) {}

  void run() {
    // The context of every open group, innermost last; the file's top level first.
    std::vector<Context> stack{Context{}};
    for (uint32_t i = 0; i < s_.size(); ++i) {
      const tarvel::Token& t = s_[i];
      if (t.kind == TokenKind::Open) {
        stack.push_back(context_of_group(i, stack.back()));
      } else if (t.kind == TokenKind::Close) {
        if (stack.size() > 1) stack.pop_back();
      } else if (t.kind == TokenKind::Ident && !stack.back().attribute) {
        consider(i, stack.back());
      }
    }
  }

 private:
  // The context of the group that opens at `i`, inside a group of context `outer`.
  Context context_of_group(uint32_t i, Context outer) const {
    Context c = outer;
    c.attribute = false;
    if (s_[i].delim == Delim::Bracket && i >= 1 &&
        (s_.is_punct(i - 1, '#') || (i >= 2 && s_.is_punct(i - 1, '!') && s_.is_punct(i - 2, '#')))) {
      c.attribute = true;
    } else if (i >= 3 && s_.is_ident(i - 1) && s_.is_punct(i - 2, '!') && s_.is_ident(i - 3, "macro_rules")) {
      c.macro_def = true;
    } else if (i >= 2 && s_.is_ident(i - 1) && s_.is_ident(i - 2, "macro")) {
      c.macro_def = true;  // `macro name(...)` or `macro name {...}`
    } else if (i >= 1 && s_[i - 1].kind == TokenKind::Close && s_[i - 1].delim == Delim::Paren) {
      // The body of `macro name(...) {...}`.
      const uint32_t o = s_[i - 1].match;
      if (o >= 2 && s_.is_ident(o - 1) && s_.is_ident(o - 2, "macro")) c.macro_def = true;
    } else if (i >= 2 && s_.is_punct(i - 1, '!') && s_.is_ident(i - 2)) {
      c.macro_call = true;
    }
    return c;
  }

  // Whether the token at `k` starts an item's keyword, and the item's extent if so.
  void consider(uint32_t k, Context ctx) {
    const bool is_struct = s_.is_ident(k, "struct");
    const bool is_enum = s_.is_ident(k, "enum");
    const bool is_union = s_.is_ident(k, "union");
    if (!is_struct && !is_enum && !is_union) return;
    const bool in_macro = ctx.macro_def || ctx.macro_call;
    // After the name: generics, a where clause or a body. `union` is a contextual keyword, and a
    // macro's input may use the keywords as plain words (`struct enum identifier`, `struct $name`).
    const bool item_like = s_.is_ident(k + 1) && (s_.is_punct(k + 2, '<') || s_.is_open(k + 2, Delim::Brace) ||
                                                  s_.is_ident(k + 2, "where") ||
                                                  (is_struct && (s_.is_open(k + 2, Delim::Paren) || s_.is_punct(k + 2, ';'))));
    if ((is_union || in_macro) && !item_like) return;
    const Range r{item_begin(k), item_end(k)};
    if (in_macro && is_template(r)) {
      ++totals_.templates;
      return;
    }
    check_item(k, r, ctx.macro_call && !ctx.macro_def);
  }

  // Back from the keyword over the visibility and the outer attributes.
  uint32_t item_begin(uint32_t k) const {
    uint32_t j = k;
    if (j >= 1 && s_.is_ident(j - 1, "pub")) {
      j -= 1;
    } else if (j >= 1 && s_[j - 1].kind == TokenKind::Close && s_[j - 1].delim == Delim::Paren) {
      const uint32_t o = s_[j - 1].match;
      if (o >= 1 && s_.is_ident(o - 1, "pub")) j = o - 1;
    }
    while (j >= 1 && s_[j - 1].kind == TokenKind::Close && s_[j - 1].delim == Delim::Bracket) {
      const uint32_t o = s_[j - 1].match;
      if (o < 1 || !s_.is_punct(o - 1, '#')) break;
      j = o - 1;
    }
    return j;
  }

  // Forward from the keyword to the end of the body group or the `;`, outside angle brackets (where
  // a const argument's `{...}` may stand). Stops at the end of the enclosing group.
  uint32_t item_end(uint32_t k) const {
    uint32_t p = k + 1;
    int angles = 0;
    while (p < s_.size() && s_[p].kind != TokenKind::Close) {
      if (s_.is_punct(p, '<')) {
        ++angles;
      } else if (s_.is_punct(p, '>') && angles > 0 &&
                 !(p >= 1 && (s_.is_punct(p - 1, '-') || s_.is_punct(p - 1, '=')) && s_[p - 1].spacing == tarvel::Spacing::Joint)) {
        --angles;
      } else if (angles == 0 && s_.is_open(p, Delim::Brace)) {
        return s_.next(p);
      } else if (angles == 0 && s_.is_punct(p, ';')) {
        return p + 1;
      }
      p = s_.next(p);
    }
    return p;
  }

  // Whether the range holds a macro fragment (`$`) or a quasi-quote interpolation (`#` that starts
  // no attribute).
  bool is_template(Range r) const {
    for (uint32_t i = r.begin; i < r.end; ++i) {
      if (s_.is_punct(i, '$')) return true;
      if (s_.is_punct(i, '#') && !s_.is_open(i + 1, Delim::Bracket) &&
          !(s_.is_punct(i + 1, '!') && s_.is_open(i + 2, Delim::Bracket))) {
        return true;
      }
    }
    return false;
  }

  size_t offset_of(SpanId span, bool end) const {
    if (span == tarvel::kCallSite || span >= lexed_.spans.size()) return kNoOffset;
    return end ? lexed_.spans[span].hi : lexed_.spans[span].lo;
  }

  // The source text of tokens [r.begin, r.end) of the file.
  std::string_view source_of(Range r) const {
    if (r.empty()) return {};
    const size_t lo = offset_of(s_[r.begin].span, false);
    size_t hi = lo;
    for (uint32_t i = r.begin; i < r.end; ++i) hi = std::max(hi, offset_of(s_[i].span, true));
    if (lo == kNoOffset || hi == kNoOffset || hi > source_.size()) return {};
    return source_.substr(lo, hi - lo);
  }

  void check_item(uint32_t keyword, Range r, bool macro_input) {
    ++totals_.items;
    if (macro_input) ++totals_.macro_input_items;
    TokenStream item;
    item.append(s_, r);
    if (options_.write_items) write_item(r);
    tarvel::Expected<tarvel::DeriveItem> parsed = tarvel::parse_derive_item(item);
    if (!parsed) {
      ++(macro_input ? totals_.macro_input_unparsed : totals_.failures);
      report(keyword, r, parsed.error(), macro_input);
      return;
    }
    ++totals_.parsed;
    if (!options_.derive) return;
    for (tarvel::Derive which : {tarvel::Derive::ToSql, tarvel::Derive::FromSql}) {
      const tarvel::Expected<TokenStream> out = tarvel::expand(which, item);
      if (tarvel::first_malformed(out ? *out : tarvel::render(out.error())) != tarvel::kNoToken) {
        std::printf("%s:%s: the derive's answer is not a well-formed token stream\n", path_.c_str(),
                    lines_.where(offset_of(s_[keyword].span, false)).c_str());
        ++totals_.malformed_answers;
        continue;
      }
      ++(out ? totals_.expanded : totals_.refused);
    }
  }

  void report(uint32_t keyword, Range r, const Diagnostic& d, bool macro_input) const {
    std::string name(s_.text_of(keyword));
    if (s_.is_ident(keyword + 1)) name += " " + std::string(s_.text_of(keyword + 1));
    std::printf("%s:%s: %s%s: %s\n", path_.c_str(), lines_.where(offset_of(s_[keyword].span, false)).c_str(),
                macro_input ? "note: in a macro call's input: " : "", name.c_str(), d.message.c_str());
    const size_t lo = offset_of(d.start, false);
    const size_t hi = offset_of(d.end, true);
    if (lo != kNoOffset && hi != kNoOffset && lo <= hi && hi <= source_.size()) {
      std::string blamed(source_.substr(lo, std::min<size_t>(hi - lo, 120)));
      std::replace(blamed.begin(), blamed.end(), '\n', ' ');
      std::printf("    at %s: %s\n", lines_.where(lo).c_str(), blamed.c_str());
    } else {
      std::printf("    at the end of the item\n");
    }
    if (!options_.quiet) {
      std::string text;
      for (char c : source_of(r).substr(0, 400)) {
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
        if (c != ' ' || text.empty() || text.back() != ' ') text.push_back(c);
      }
      std::printf("    item: %s\n", text.c_str());
    }
  }

  void write_item(Range r) const {
    const fs::path file = *options_.write_items / ("item-" + std::to_string(totals_.items) + ".rs");
    std::ofstream out(file, std::ios::binary);
    // The fuzz target reads the first byte as its options; a line break selects plain lexing.
    out << '\n' << source_of(r) << '\n';
  }

  static constexpr size_t kNoOffset = static_cast<size_t>(-1);

  std::string path_;
  std::string_view source_;
  const Lexed& lexed_;
  const TokenStream& s_;
  const Options& options_;
  Totals& totals_;
  Lines lines_;
};

void check_file(const fs::path& p, const Options& options, Totals& totals) {
  std::string source;
  if (!read_file(p, source)) {
    std::printf("%s: cannot read\n", p.string().c_str());
    ++totals.lex_failures;
    return;
  }
  ++totals.files;
  const Lexed lexed = tarvel::lex(source);
  if (lexed.error) {
    ++totals.lex_failures;
    const SpanId s = lexed.error->start;
    const Lines lines(source);
    std::printf("%s:%s: lexing failed: %s\n", p.string().c_str(),
                s < lexed.spans.size() ? lines.where(lexed.spans[s].lo).c_str() : "?", lexed.error->message.c_str());
    return;
  }
  FileCheck(p, source, lexed, options, totals).run();
}

}  // namespace

// Internal errors of the engine seen over the whole run: each is a failure of the engine, though
// the derive answers it with a compile error.
size_t internal_errors = 0;

void count_internal_error(const std::string& message) {
  ++internal_errors;
  std::printf("%s\n", message.c_str());
}

int main(int argc, char** argv) {
  tarvel::set_internal_error_hook(count_internal_error);
  Options options;
  std::vector<fs::path> roots;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--derive") {
      options.derive = true;
    } else if (arg == "--quiet") {
      options.quiet = true;
    } else if (arg == "--write-items" && i + 1 < argc) {
      options.write_items = fs::path(argv[++i]);
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (!arg.empty() && arg[0] != '-') {
      roots.emplace_back(arg);
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (roots.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (options.write_items) fs::create_directories(*options.write_items);

  std::vector<fs::path> files;
  for (const fs::path& root : roots) {
    std::error_code ec;
    if (fs::is_regular_file(root, ec)) {
      files.push_back(root);
      continue;
    }
    if (!fs::is_directory(root, ec)) {
      std::fprintf(stderr, "tarvel-corpus: no such file or directory: %s\n", root.string().c_str());
      return 2;
    }
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".rs" && it->is_regular_file(ec)) files.push_back(it->path());
    }
  }
  std::sort(files.begin(), files.end());

  Totals totals;
  for (const fs::path& p : files) check_file(p, options, totals);

  std::printf("files: %zu, lexing failures: %zu, items: %zu, parsed: %zu, failures: %zu\n", totals.files,
              totals.lex_failures, totals.items, totals.parsed, totals.failures);
  std::printf("items in macro calls' input: %zu (not parsed: %zu); templates skipped: %zu\n",
              totals.macro_input_items, totals.macro_input_unparsed, totals.templates);
  if (options.derive) {
    std::printf("derive answers: %zu expansions, %zu compile errors, %zu malformed; internal errors: %zu\n",
                totals.expanded, totals.refused, totals.malformed_answers, internal_errors);
  }
  return totals.lex_failures == 0 && totals.failures == 0 && totals.malformed_answers == 0 && internal_errors == 0
             ? 0
             : 1;
}
