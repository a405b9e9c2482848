// tarvel-expand: runs the derives on a Rust source file that holds one item and prints what the
// compiler would get back: the implementation, or the compile error with the source it blames.
//
//   tarvel-expand [--tosql|--fromsql|--both] FILE      (FILE `-` reads standard input)
//
// The file's tokens go through the same entry points that the proc-macro calls; only the lexer is
// added. Exit status 0 when every derive expanded, 1 otherwise.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostic.hpp"
#include "lexer.hpp"
#include "lib.hpp"
#include "token.hpp"

namespace {

using tarvel::Diagnostic;
using tarvel::Lexed;
using tarvel::SpanId;
using tarvel::TokenStream;

constexpr const char* kUsage =
    "usage: tarvel-expand [--tosql|--fromsql|--both] FILE\n"
    "Runs #[derive(ToSql)], #[derive(FromSql)] or both (the default) on the item in FILE\n"
    "(- for standard input) and prints the expansion or the compile error.\n";

bool read_all(std::FILE* f, std::string& out) {
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return std::ferror(f) == 0;
}

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Prints `error: message`, the file position and the blamed lines with carets under the blamed
// characters, the way the compiler shows a compile error.
void print_error(const Diagnostic& d, const Lexed& lexed, std::string_view source, const char* path) {
  std::printf("error: %s\n", d.message.c_str());
  auto known = [&](SpanId s) { return s < lexed.spans.size() && lexed.spans[s].hi <= source.size(); };
  if (!known(d.start) || !known(d.end)) {
    std::printf(" --> %s\n", path);
    return;
  }
  size_t lo = lexed.spans[d.start].lo;
  size_t hi = lexed.spans[d.end].hi;
  if (hi < lo) hi = lexed.spans[d.start].hi;
  if (hi < lo) hi = lo;

  // Line starts up to the end of the range.
  std::vector<size_t> starts{0};
  for (size_t i = 0; i < source.size() && i < hi; ++i) {
    if (source[i] == '\n') starts.push_back(i + 1);
  }
  auto line_of = [&](size_t pos) {
    size_t line = 0;
    while (line + 1 < starts.size() && starts[line + 1] <= pos) ++line;
    return line;
  };
  const size_t first_line = line_of(lo);
  const size_t last_line = hi > lo ? line_of(hi - 1) : first_line;
  size_t column = 1;
  for (size_t i = starts[first_line]; i < lo; ++i) column += is_utf8_continuation(source[i]) ? 0 : 1;
  std::printf(" --> %s:%zu:%zu\n", path, first_line + 1, column);

  const int width = std::snprintf(nullptr, 0, "%zu", last_line + 1);
  std::printf("%*s |\n", width, "");
  for (size_t line = first_line; line <= last_line; ++line) {
    size_t begin = starts[line];
    size_t end = source.find('\n', begin);
    if (end == std::string_view::npos) end = source.size();
    if (end > begin && source[end - 1] == '\r') --end;
    std::string_view text = source.substr(begin, end - begin);
    std::printf("%*zu | %.*s\n", width, line + 1, static_cast<int>(text.size()), text.data());

    std::string marks;
    bool marked = false;
    for (size_t i = begin; i < end; ++i) {
      if (is_utf8_continuation(source[i])) continue;
      const bool indent = !marked && (source[i] == ' ' || source[i] == '\t');
      if (i >= lo && i < hi && !indent) {
        marks.push_back('^');
        marked = true;
      } else if (!marked && (i < lo || indent)) {
        marks.push_back(source[i] == '\t' ? '\t' : ' ');
      }
    }
    // An empty range (or one that covers only the line break) still gets one caret.
    if (!marked) marks.push_back('^');
    std::printf("%*s | %s\n", width, "", marks.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool tosql = true;
  bool fromsql = true;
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

  Lexed lexed = tarvel::lex(source);
  if (lexed.error) {
    print_error(*lexed.error, lexed, source, shown);
    return 1;
  }

  int status = 0;
  auto run = [&](tarvel::Derive which) {
    tarvel::Expected<TokenStream> out = tarvel::expand(which, lexed.tokens);
    if (!out) {
      print_error(out.error(), lexed, source, shown);
      status = 1;
    } else {
      std::printf("%s\n", tarvel::to_string(*out).c_str());
    }
  };
  if (tosql) run(tarvel::Derive::ToSql);
  if (fromsql) run(tarvel::Derive::FromSql);
  return status;
}
