// tarvel-expand: runs the derives on a Rust source file that holds one item and prints what the
// compiler would get back: the implementation as Rust text, or the compile error with the source it
// blames underlined as the compiler underlines it.
//
//   tarvel-expand [--tosql|--fromsql|--both] [--spans] FILE   (FILE `-` reads standard input)
//   tarvel-expand --bless DIR                                 (rewrites the golden files in DIR)
//
// The file's tokens go through the same entry points that the proc-macro calls; only the lexer is
// added (with `«` and `»` as the invisible delimiters of pasted fragments), and each derive gets the
// item as the compiler hands it over: without the `#[derive(...)]` line that names it and the
// derive lines before it. Positions are the compiler's too (a byte order mark is no column). `--spans` marks the
// tokens that carry a span of the file with where it starts. Exit status 0 when every derive
// expanded, 1 otherwise. `--bless` writes, for every `NAME.rs` in DIR, the files that the golden
// test compares against (NAME.tosql, NAME.fromsql and NAME.spans) and removes ones no case makes.
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "golden.hpp"
#include "lexer.hpp"
#include "lib.hpp"
#include "token.hpp"

namespace {

using tarvel::Lexed;

constexpr const char* kUsage =
    "usage: tarvel-expand [--tosql|--fromsql|--both] [--spans] FILE\n"
    "       tarvel-expand --bless DIR\n"
    "Runs #[derive(ToSql)], #[derive(FromSql)] or both (the default) on the item in FILE\n"
    "(- for standard input) and prints the expansion or the compile error; --spans marks the\n"
    "tokens that carry the file's spans. --bless rewrites the golden files of every NAME.rs in DIR.\n";

bool read_all(std::FILE* f, std::string& out) {
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return std::ferror(f) == 0;
}

bool write_all(const std::filesystem::path& path, const std::string& text) {
  std::FILE* f = std::fopen(path.string().c_str(), "wb");
  if (f == nullptr) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && written;
}

bool read_file(const std::filesystem::path& path, std::string& out) {
  std::FILE* f = std::fopen(path.string().c_str(), "rb");
  if (f == nullptr) return false;
  const bool read = read_all(f, out);
  std::fclose(f);
  return read;
}

// The golden outputs: every file of DIR named like a case's output.
bool is_output(const std::filesystem::path& p) {
  const std::string ext = p.extension().string();
  return ext == ".tosql" || ext == ".fromsql" || ext == ".spans";
}

int bless(const char* dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> sources;
  std::vector<fs::path> outputs;
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
    if (!e.is_regular_file()) continue;
    if (e.path().extension() == ".rs") sources.push_back(e.path());
    if (is_output(e.path())) outputs.push_back(e.path());
  }
  if (ec) {
    std::fprintf(stderr, "tarvel-expand: cannot read the directory %s\n", dir);
    return 1;
  }
  std::set<fs::path> made;
  int changed = 0;
  for (const fs::path& source_path : sources) {
    std::string source;
    if (!read_file(source_path, source)) {
      std::fprintf(stderr, "tarvel-expand: cannot read %s\n", source_path.string().c_str());
      return 1;
    }
    for (const tarvel::golden::File& file : tarvel::golden::case_files(source, source_path.filename().string())) {
      fs::path out = source_path;
      out.replace_extension(file.suffix);
      made.insert(out);
      std::string old;
      if (read_file(out, old) && old == file.text) continue;
      if (!write_all(out, file.text)) {
        std::fprintf(stderr, "tarvel-expand: cannot write %s\n", out.string().c_str());
        return 1;
      }
      std::printf("wrote %s\n", out.string().c_str());
      ++changed;
    }
  }
  for (const fs::path& p : outputs) {
    if (made.count(p) != 0) continue;
    fs::remove(p, ec);
    std::printf("removed %s\n", p.string().c_str());
    ++changed;
  }
  std::printf("%zu cases, %d files changed\n", sources.size(), changed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool tosql = true;
  bool fromsql = true;
  bool spans = false;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--tosql") {
      tosql = true;
      fromsql = false;
    } else if (arg == "--fromsql") {
      tosql = false;
      fromsql = true;
    } else if (arg == "--both") {
      tosql = fromsql = true;
    } else if (arg == "--spans") {
      spans = true;
    } else if (arg == "--bless") {
      if (i + 2 != argc) {
        std::fputs(kUsage, stderr);
        return 1;
      }
      return bless(argv[i + 1]);
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if ((arg == "-" || arg.substr(0, 1) != "-") && path == nullptr) {
      path = argv[i];
    } else {
      std::fputs(kUsage, stderr);
      return 1;
    }
  }
  if (path == nullptr) {
    std::fputs(kUsage, stderr);
    return 1;
  }

  std::string source;
  const bool from_stdin = std::string_view(path) == "-";
  std::FILE* f = from_stdin ? stdin : std::fopen(path, "rb");
  if (f == nullptr) {
    std::fprintf(stderr, "tarvel-expand: cannot open %s\n", path);
    return 1;
  }
  const bool read = read_all(f, source);
  if (!from_stdin) std::fclose(f);
  if (!read) {
    std::fprintf(stderr, "tarvel-expand: cannot read %s\n", path);
    return 1;
  }
  const char* shown = from_stdin ? "<stdin>" : path;

  Lexed lexed = tarvel::lex(source, tarvel::LexOptions{.invisible_groups = true});
  if (lexed.error) {
    std::fputs(tarvel::golden::print_error(*lexed.error, lexed, source, shown).c_str(), stdout);
    return 1;
  }

  int status = 0;
  auto run = [&](tarvel::Derive which) {
    tarvel::golden::Outcome o = tarvel::golden::run(which, lexed.tokens);
    std::string text;
    if (o.error) {
      text = tarvel::golden::print_error(*o.error, lexed, source, shown);
      status = 1;
    } else {
      text = spans ? tarvel::golden::print_spans(o.expansion, lexed, source) : tarvel::golden::print_expansion(o.expansion);
    }
    std::fputs(text.c_str(), stdout);
  };
  if (tosql) run(tarvel::Derive::ToSql);
  if (fromsql) run(tarvel::Derive::FromSql);
  return status;
}
