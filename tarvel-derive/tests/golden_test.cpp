// The golden expansions: every `NAME.rs` in tests/golden holds one item, and NAME.tosql,
// NAME.fromsql and NAME.spans hold what the derives make of it (see tools/golden.hpp). This test
// expands each source again and compares; `bash scripts/golden.sh` rewrites the files after an
// intended change. It also checks that the printed expansions are the emitted tokens, and that a
// compile error is underlined as the compiler underlines it in the compile-fail snapshots.
#include "golden.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lexer.hpp"
#include "lib.hpp"

namespace tarvel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRegenerate = "regenerate the golden files with: bash scripts/golden.sh";

bool read_file(const fs::path& path, std::string& out) {
  std::FILE* f = std::fopen(path.string().c_str(), "rb");
  if (f == nullptr) return false;
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const bool ok = std::ferror(f) == 0;
  std::fclose(f);
  return ok;
}

std::vector<fs::path> files_in(const fs::path& dir, std::string_view extension) {
  std::vector<fs::path> out;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().extension() == extension) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Golden, EveryCaseExpandsAsItsFilesSay) {
  const fs::path dir = TARVEL_GOLDEN_DIR;
  const std::vector<fs::path> sources = files_in(dir, ".rs");
  ASSERT_FALSE(sources.empty()) << "no golden cases in " << dir;
  std::set<fs::path> expected_outputs;
  for (const fs::path& source_path : sources) {
    SCOPED_TRACE(source_path.string());
    std::string source;
    ASSERT_TRUE(read_file(source_path, source));
    for (const golden::File& file : golden::case_files(source, source_path.filename().string())) {
      fs::path path = source_path;
      path.replace_extension(file.suffix);
      expected_outputs.insert(path);
      std::string on_disk;
      if (!read_file(path, on_disk)) {
        ADD_FAILURE() << path.string() << " is missing; " << kRegenerate;
        continue;
      }
      if (on_disk != file.text) {
        ADD_FAILURE() << path.string() << " differs from the expansion (- file, + now):\n"
                      << golden::diff(on_disk, file.text) << kRegenerate;
      }
    }
  }
  for (std::string_view ext : {".tosql", ".fromsql", ".spans"}) {
    for (const fs::path& p : files_in(dir, ext)) {
      EXPECT_TRUE(expected_outputs.count(p) != 0) << p.string() << " belongs to no case; " << kRegenerate;
    }
  }
}

// The tokens of `s` without invisible delimiters, which printed text cannot show.
TokenStream without_invisible_groups(const TokenStream& s) {
  TokenStream out;
  for (uint32_t i = 0; i < s.size(); ++i) {
    const Token& t = s[i];
    switch (t.kind) {
      case TokenKind::Ident: out.push_ident(s.text_of(i)); break;
      case TokenKind::Punct: out.push_punct(s.text_of(i)[0], t.spacing); break;
      case TokenKind::Literal: out.push_literal(s.text_of(i)); break;
      case TokenKind::Open:
        if (t.delim != Delim::None) out.open(t.delim);
        break;
      case TokenKind::Close:
        if (t.delim != Delim::None) out.close();
        break;
    }
  }
  return out;
}

// The first token where `read` and `emitted` differ in kind, text, delimiter or spacing; kNoToken if
// none. Spacing is compared where the compiler reads it: before punctuation other than a lifetime's
// apostrophe (a joint `:` and a `:` make `::`) and on that apostrophe. A joint character before a word (the user's `+` of
// `Clone +,` copied in front of the derive's bound) reads as an alone one; it prints glued to the
// word, `+tarvel_types`, so the golden files show it.
uint32_t first_difference(const TokenStream& read, const TokenStream& emitted) {
  const TokenStream& a = read;
  const TokenStream& b = emitted;
  const uint32_t n = a.size() < b.size() ? a.size() : b.size();
  for (uint32_t i = 0; i < n; ++i) {
    const bool spacing_read = b[i].kind == TokenKind::Punct &&
                              ((i + 1 < b.size() && b[i + 1].kind == TokenKind::Punct && !b.is_lifetime(i + 1)) || b.is_lifetime(i));
    if (a[i].kind != b[i].kind || a.text_of(i) != b.text_of(i) || a[i].delim != b[i].delim ||
        (spacing_read && a[i].spacing != b[i].spacing)) {
      return i;
    }
  }
  return a.size() == b.size() ? kNoToken : n;
}

// The printed expansions are the emitted tokens: they lex back to the same kinds, texts,
// delimiters and spacing, so the golden files show spacing as it is emitted.
TEST(Golden, PrintedExpansionsLexBackToTheEmittedTokens) {
  for (const fs::path& source_path : files_in(TARVEL_GOLDEN_DIR, ".rs")) {
    SCOPED_TRACE(source_path.string());
    std::string source;
    ASSERT_TRUE(read_file(source_path, source));
    const Lexed lexed = lex(source, LexOptions{.invisible_groups = true});
    if (lexed.error) continue;
    for (Derive derive : {Derive::ToSql, Derive::FromSql}) {
      golden::Outcome o = golden::run(derive, lexed.tokens);
      if (o.error) continue;
      const std::string text = golden::print_expansion(o.expansion);
      const Lexed back = lex(text);
      ASSERT_FALSE(back.error) << back.error->message << "\n" << text;
      const TokenStream emitted = without_invisible_groups(o.expansion);
      const uint32_t at = first_difference(back.tokens, emitted);
      EXPECT_EQ(at, kNoToken) << "printed text reads back differently at token " << at << ":\n"
                              << "  read:    " << to_string(back.tokens) << "\n  emitted: " << to_string(emitted);
    }
  }
}

// The source of a compile-fail case with everything before the first `#[derive(` and from
// `fn main` on blanked out (line breaks and a leading byte order mark kept, so positions
// stay), and the derive it names. The derive lines stay: the expander hands the derive the item as
// the compiler does.
struct DerivedItem {
  std::string source;
  std::optional<Derive> derive;
};

DerivedItem derived_item(std::string source) {
  DerivedItem out;
  const size_t at = source.find("#[derive(");
  if (at == std::string::npos) return out;
  // The first derive line that names one of ours tells which.
  for (size_t d = at; d != std::string::npos && !out.derive; d = source.find("#[derive(", d + 1)) {
    const std::string_view line = std::string_view(source).substr(d, source.find('\n', d) - d);
    if (line.find("FromSql") != std::string_view::npos) out.derive = Derive::FromSql;
    if (line.find("ToSql") != std::string_view::npos) out.derive = Derive::ToSql;
  }
  const size_t bom = source.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  for (size_t i = bom; i < at; ++i) {
    if (source[i] != '\n') source[i] = ' ';
  }
  const size_t main = source.find("\nfn main");
  if (main != std::string::npos) source.resize(main + 1);
  out.source = std::move(source);
  return out;
}

// Every compile-fail snapshot shows the compiler's own message and underline for the derived item:
// tarvel-expand must print the same lines for it.
TEST(Golden, ErrorsAreUnderlinedAsTheCompilerUnderlinesThem) {
  const fs::path ui = TARVEL_UI_DIR;
  const std::vector<fs::path> cases = files_in(ui, ".rs");
  ASSERT_FALSE(cases.empty()) << "no compile-fail cases in " << ui;
  for (const fs::path& path : cases) {
    SCOPED_TRACE(path.string());
    std::string source;
    std::string stderr_text;
    ASSERT_TRUE(read_file(path, source));
    fs::path snapshot = path;
    snapshot.replace_extension(".stderr");
    ASSERT_TRUE(read_file(snapshot, stderr_text));
    DerivedItem item = derived_item(source);
    ASSERT_TRUE(item.derive.has_value()) << "no #[derive(ToSql)] or #[derive(FromSql)] line";
    const Lexed lexed = lex(item.source);
    ASSERT_FALSE(lexed.error) << lexed.error->message;
    golden::Outcome o = golden::run(*item.derive, lexed.tokens);
    ASSERT_TRUE(o.error.has_value()) << "the derive expanded";
    const std::string shown = "tests/ui/" + fs::relative(path, ui).generic_string();
    // The blanked text has the same bytes where it matters: the lines are shown as they stand.
    const std::string printed = golden::print_error(*o.error, lexed, source, shown);
    // The snapshot's first error block: up to the first blank line.
    const size_t blank = stderr_text.find("\n\n");
    const std::string first = blank == std::string::npos ? stderr_text : stderr_text.substr(0, blank + 1);
    EXPECT_EQ(printed, first.back() == '\n' ? first : first + "\n") << golden::diff(first, printed);
  }
}

}  // namespace
}  // namespace tarvel
