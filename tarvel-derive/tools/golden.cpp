#include "golden.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "lib.hpp"
#include "utf8.hpp"

namespace tarvel::golden {

namespace {

// The lines of `source`: where each starts, its text, and the line and column (both from 1,
// columns in characters) of a byte. A byte order mark at the start of the file is no part of the
// first line, as for the compiler, which drops it before reading the file.
class Lines {
 public:
  explicit Lines(std::string_view source) : source_(source) {
    if (source.substr(0, 3) == "\xEF\xBB\xBF") starts_[0] = 3;
    for (size_t i = 0; i < source.size(); ++i) {
      if (source[i] == '\n') starts_.push_back(i + 1);
    }
  }
  size_t line_of(size_t pos) const {
    size_t lo = 0;
    size_t hi = starts_.size();
    while (hi - lo > 1) {
      size_t mid = (lo + hi) / 2;
      (starts_[mid] <= pos ? lo : hi) = mid;
    }
    return lo;
  }
  size_t column_of(size_t pos) const {
    size_t column = 1;
    for (size_t i = starts_[line_of(pos)]; i < pos && i < source_.size(); ++i) {
      column += utf8::is_continuation(source_[i]) ? 0 : 1;
    }
    return column;
  }
  // The text of line `line` (from 0) without its line break.
  std::string_view text(size_t line) const {
    size_t begin = starts_[line];
    size_t end = source_.find('\n', begin);
    if (end == std::string_view::npos) end = source_.size();
    if (end > begin && source_[end - 1] == '\r') --end;
    return source_.substr(begin, end - begin);
  }
  size_t start(size_t line) const { return starts_[line]; }

 private:
  std::string_view source_;
  std::vector<size_t> starts_{0};
};

std::string position(const Lines& lines, size_t pos) {
  return std::to_string(lines.line_of(pos) + 1) + ":" + std::to_string(lines.column_of(pos));
}

bool is_known(const Lexed& lexed, std::string_view source, SpanId s) {
  return s < lexed.spans.size() && lexed.spans[s].lo <= lexed.spans[s].hi && lexed.spans[s].hi <= source.size();
}

bool is_keyword(std::string_view w) {
  static constexpr std::string_view kKeywords[] = {
      "as",  "async", "await", "break", "const", "continue", "crate", "dyn",   "else",   "enum",  "extern",
      "fn",  "for",   "if",    "impl",  "in",    "let",      "loop",  "match", "mod",   "move",   "mut",   "pub",
      "ref", "return", "static", "struct", "trait", "type", "unsafe", "use",  "where", "while", "union"};
  for (std::string_view k : kKeywords) {
    if (w == k) return true;
  }
  return false;
}

// Lays a stream out as Rust text. Blanks keep the tokens apart exactly where the compiler needs them
// to read the text back as the same tokens: none after a joint punctuation character, one between an
// alone one and the punctuation that follows it, one between two words. Elsewhere they follow the
// usual Rust style (`a.b(c, &d)`, `T: Clone`, `x::<y>`); that choice never changes the tokens. A
// line break follows every `;` and `,` directly inside braces (not inside `<...>`), opens and
// closes every non-empty brace group, and follows a closing brace that another statement or arm
// follows. With `spans`, runs of tokens that carry consecutive spans of the source are marked
// `⟦...⟧@line:column`, and invisible groups show as `«...»`.
class Layout {
 public:
  Layout(const TokenStream& s, const Lexed* lexed, std::string_view source)
      : s_(s), lexed_(lexed), source_(source), lines_(source) {}

  std::string print() {
    for (uint32_t i = 0; i < s_.size(); ++i) token(i);
    end_run();
    if (!at_line_start_) out_.push_back('\n');
    return std::move(out_);
  }

 private:
  bool showing_spans() const { return lexed_ != nullptr; }
  bool hidden(uint32_t i) const {
    return !showing_spans() && s_[i].delim == Delim::None &&
           (s_[i].kind == TokenKind::Open || s_[i].kind == TokenKind::Close);
  }

  bool user_span(uint32_t i) const {
    return showing_spans() && s_[i].span != kCallSite && is_known(*lexed_, source_, s_[i].span);
  }

  // Whether token i continues the run of source tokens that the previous token is in.
  bool continues_run(uint32_t i) const {
    return in_run_ && user_span(i) && (s_[i].span == run_last_ || s_[i].span == run_last_ + 1);
  }

  void end_run() {
    if (!in_run_) return;
    out_.append("\u27E7@");
    out_.append(position(lines_, lexed_->spans[run_first_].lo));
    in_run_ = false;
  }

  void newline() {
    if (at_line_start_) return;
    end_run();
    out_.push_back('\n');
    at_line_start_ = true;
  }

  bool punct(uint32_t i, char c) const { return i != kNoToken && s_.is_punct(i, c); }
  bool alone_punct(uint32_t i) const {
    return i != kNoToken && s_[i].kind == TokenKind::Punct && s_[i].spacing == Spacing::Alone;
  }
  bool word(uint32_t i) const {
    return i != kNoToken && (s_[i].kind == TokenKind::Ident || s_[i].kind == TokenKind::Literal);
  }
  bool plain_ident(uint32_t i) const {
    return i != kNoToken && s_[i].kind == TokenKind::Ident && !is_keyword(s_.text_of(i));
  }
  // The printed token before printed token i, or kNoToken.
  uint32_t before(uint32_t i) const {
    while (i-- > 0) {
      if (!hidden(i)) return i;
    }
    return kNoToken;
  }
  // Whether an operator at i stands where an operand starts (`&x`, `*x`, `-1`), not between two.
  bool prefix_position(uint32_t i) const {
    const uint32_t p = before(i);
    return p == kNoToken || s_[p].kind == TokenKind::Open || s_[p].kind == TokenKind::Punct ||
           (s_[p].kind == TokenKind::Ident && is_keyword(s_.text_of(p)));
  }
  bool lifetime_at(uint32_t i) const {
    return punct(i, '\'') && s_[i].spacing == Spacing::Joint && i + 1 < s_.size() && s_.is_ident(i + 1);
  }
  bool second_colon(uint32_t i) const {
    const uint32_t p = before(i);
    return punct(i, ':') && punct(p, ':') && s_[p].spacing == Spacing::Joint;
  }

  bool blank_between(uint32_t p, uint32_t c) {
    if (p == kNoToken) return false;
    const Token& P = s_[p];
    const Token& C = s_[c];
    if (P.kind == TokenKind::Open || C.kind == TokenKind::Close) return false;
    if (P.kind == TokenKind::Punct && P.spacing == Spacing::Joint) return false;
    // A lifetime's apostrophe reads as the start of a lifetime, not as punctuation.
    if (P.kind == TokenKind::Punct && C.kind == TokenKind::Punct && !lifetime_at(c)) return true;
    if (word(p) && word(c)) return true;
    // From here on the tokens read back the same either way: style only.
    if (punct(c, ',') || punct(c, ';') || punct(c, '?') || punct(c, '.') || punct(p, '.')) return false;
    if (punct(c, ':')) return C.spacing == Spacing::Joint ? !plain_ident(p) : false;
    if (punct(p, ':')) return !second_colon(p);
    if (punct(c, '<') && generic_open(c)) return !(P.kind == TokenKind::Ident || second_colon(p));
    if (punct(p, '<') && angle_opened_at(p)) return false;
    if (punct(c, '>') && angle_depth() > 0) return false;
    if (punct(p, '#') && C.kind == TokenKind::Open && C.delim == Delim::Bracket) return false;
    if (punct(p, '#') || punct(p, '&') || punct(p, '*') || punct(p, '-') || punct(p, '!') || punct(p, '?')) {
      return !prefix_position(p) && !(punct(p, '!') && plain_ident(before(p)));
    }
    if (punct(c, '!') && plain_ident(p) && c + 1 < s_.size() && s_[c + 1].kind == TokenKind::Open) return false;
    if (C.kind == TokenKind::Open && (C.delim == Delim::Paren || C.delim == Delim::Bracket)) {
      return !(plain_ident(p) && !lifetime_at(before(p)));
    }
    if (punct(p, '|')) return !bar_opened_;
    if (punct(c, '|')) return !in_bars_;
    return true;
  }

  // `<` opens generic arguments or parameters (rather than comparing) after a word, a path
  // separator or where an operand starts (`<T as Trait>::f`).
  bool generic_open(uint32_t c) const {
    const uint32_t p = before(c);
    return p == kNoToken || s_[p].kind == TokenKind::Ident || second_colon(p) || s_[p].kind == TokenKind::Open ||
           s_[p].kind == TokenKind::Punct;
  }
  bool angle_opened_at(uint32_t p) const { return !angles_.empty() && angles_.back() == p; }
  int angle_depth() const { return static_cast<int>(angle_levels_.empty() ? 0 : angle_levels_.back()); }

  // Starts token i on the current line: indentation or the blank that separates it.
  void place(uint32_t i) {
    const bool blank = blank_between(prev_, i);
    const bool keeps_run = continues_run(i);
    if (!keeps_run) end_run();
    if (at_line_start_) {
      out_.append(static_cast<size_t>(depth_) * 4, ' ');
    } else if (blank) {
      out_.push_back(' ');
    }
    at_line_start_ = false;
    if (user_span(i)) {
      if (!keeps_run) {
        out_.append("\u27E6");
        in_run_ = true;
        run_first_ = s_[i].span;
      }
      run_last_ = s_[i].span;
    }
    prev_ = i;
  }

  bool breaks_lines() const { return (groups_.empty() || groups_.back() == Delim::Brace); }

  void track_angles(uint32_t i) {
    const Token& t = s_[i];
    if (t.kind != TokenKind::Punct) return;
    const uint32_t p = before(i);
    const bool arrow = p != kNoToken && (punct(p, '-') || punct(p, '=')) && s_[p].spacing == Spacing::Joint;
    if (punct(i, '<') && generic_open(i)) {
      ++angle_levels_.back();
      angles_.push_back(i);
    } else if (punct(i, '>') && !arrow && angle_levels_.back() > 0) {
      --angle_levels_.back();
      if (!angles_.empty()) angles_.pop_back();
    }
    if (punct(i, '|')) {
      bar_opened_ = false;
      if (in_bars_) {
        in_bars_ = false;
      } else if (prefix_position(i)) {
        in_bars_ = true;
        bar_opened_ = true;
      }
    } else {
      bar_opened_ = false;
    }
  }

  void token(uint32_t i) {
    const Token& t = s_[i];
    switch (t.kind) {
      case TokenKind::Ident:
      case TokenKind::Literal:
        place(i);
        out_.append(s_.text_of(i));
        bar_opened_ = false;
        break;
      case TokenKind::Punct:
        place(i);
        out_.append(s_.text_of(i));
        track_angles(i);
        if (t.spacing == Spacing::Alone && breaks_lines() && angle_depth() == 0 &&
            (s_.is_punct(i, ';') || (s_.is_punct(i, ',') && !groups_.empty()))) {
          newline();
        }
        break;
      case TokenKind::Open:
        groups_.push_back(t.delim);
        angle_levels_.push_back(0);
        if (hidden(i)) break;
        place(i);
        switch (t.delim) {
          case Delim::Paren: out_.push_back('('); break;
          case Delim::Bracket: out_.push_back('['); break;
          case Delim::None: out_.append("\u00AB"); break;
          case Delim::Brace:
            out_.push_back('{');
            if (t.match != i + 1) {
              ++depth_;
              newline();
            }
            break;
        }
        break;
      case TokenKind::Close: {
        if (!groups_.empty()) groups_.pop_back();
        if (angle_levels_.size() > 1) angle_levels_.pop_back();
        if (hidden(i)) break;
        const bool empty_braces = t.delim == Delim::Brace && t.match + 1 == i;
        if (t.delim == Delim::Brace && !empty_braces) {
          --depth_;
          newline();
          place(i);
        } else {
          if (!continues_run(i)) end_run();
          if (in_run_) run_last_ = t.span;
          prev_ = i;
        }
        switch (t.delim) {
          case Delim::Paren: out_.push_back(')'); break;
          case Delim::Bracket: out_.push_back(']'); break;
          case Delim::None: out_.append("\u00BB"); break;
          case Delim::Brace: out_.push_back('}'); break;
        }
        if (t.delim == Delim::Brace && breaks_lines()) {
          uint32_t j = i + 1;
          while (j < s_.size() && hidden(j)) ++j;
          if (j < s_.size() && s_[j].kind != TokenKind::Close && !s_.is_punct(j, ',') && !s_.is_punct(j, ';') &&
              !s_.is_punct(j, '.') && !s_.is_punct(j, '?')) {
            newline();
          }
        }
        break;
      }
    }
  }

  const TokenStream& s_;
  const Lexed* lexed_;
  std::string_view source_;
  Lines lines_;
  std::string out_;
  std::vector<Delim> groups_;
  // Per group level, how many `<` are open; and the open `<` tokens themselves.
  std::vector<uint32_t> angle_levels_{0};
  std::vector<uint32_t> angles_;
  bool in_bars_ = false;
  bool bar_opened_ = false;
  uint32_t prev_ = kNoToken;
  int depth_ = 0;
  bool at_line_start_ = true;
  bool in_run_ = false;
  SpanId run_first_ = kCallSite;
  SpanId run_last_ = kCallSite;
};

// One line of the compiler's source display: the line number (right-aligned in the gutter, or
// none) and the text.
void append_line(std::string& out, size_t width, std::string_view number, std::string_view text) {
  out.append(width - number.size(), ' ');
  out.append(number);
  out.append(" |");
  if (!text.empty()) {
    out.push_back(' ');
    out.append(text);
  }
  out.push_back('\n');
}

// Characters of `text` before byte `pos`, each as a blank (a tab stays a tab, so marks line up).
std::string blanks_before(std::string_view text, size_t pos) {
  std::string out;
  for (size_t i = 0; i < pos && i < text.size(); ++i) {
    if (!utf8::is_continuation(text[i])) out.push_back(text[i] == '\t' ? '\t' : ' ');
  }
  return out;
}

size_t characters(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += utf8::is_continuation(c) ? 0 : 1;
  return n;
}

}  // namespace

TokenStream derive_input(Derive which, const TokenStream& item) {
  const std::string_view name = which == Derive::ToSql ? "ToSql" : "FromSql";
  // The outer attributes, `#` and a bracket group each; of those that are `#[derive(...)]`, where
  // each starts and ends, up to the first whose list names the derive.
  std::vector<Range> derives;
  bool named = false;
  uint32_t i = 0;
  while (!named && item.is_punct(i, '#') && item.is_open(i + 1, Delim::Bracket)) {
    const uint32_t brackets = i + 1;
    const uint32_t end = item.next(brackets);
    const uint32_t list = brackets + 2;
    if (item.is_ident(brackets + 1, "derive") && item.is_open(list, Delim::Paren) && item.next(list) + 1 == end) {
      derives.push_back(Range{i, end});
      // A path naming the derive ends with its name, before a comma or the list's end.
      const uint32_t close = item[list].match;
      for (uint32_t k = list + 1; k < close; k = item.next(k)) {
        named |= item.is_ident(k, name) && (k + 1 == close || item.is_punct(k + 1, ','));
      }
    }
    i = end;
  }
  if (!named) return item;
  TokenStream out;
  uint32_t from = 0;
  for (const Range& r : derives) {
    out.append(item, Range{from, r.begin});
    from = r.end;
  }
  out.append(item, Range{from, item.size()});
  return out;
}

Outcome run(Derive which, const TokenStream& input) {
  Outcome o;
  Expected<TokenStream> out = expand(which, derive_input(which, input));
  if (out) {
    o.expansion = std::move(*out);
  } else {
    o.error = std::move(out.error());
  }
  return o;
}

std::string print_expansion(const TokenStream& s) { return Layout(s, nullptr, {}).print(); }

std::string print_spans(const TokenStream& s, const Lexed& lexed, std::string_view source) {
  return Layout(s, &lexed, source).print();
}

ByteRange blamed_range(const Diagnostic& d, const Lexed& lexed, std::string_view source) {
  if (!is_known(lexed, source, d.start) || !is_known(lexed, source, d.end)) return {};
  const SourceSpan& a = lexed.spans[d.start];
  const SourceSpan& b = lexed.spans[d.end];
  return ByteRange{.lo = a.lo < b.lo ? a.lo : b.lo, .hi = a.hi > b.hi ? a.hi : b.hi, .known = true};
}

std::string print_error(const Diagnostic& d, const Lexed& lexed, std::string_view source, std::string_view path) {
  std::string out = "error: " + d.message + "\n";
  const ByteRange r = blamed_range(d, lexed, source);
  if (!r.known) {
    out.append(" --> ");
    out.append(path);
    out.push_back('\n');
    return out;
  }
  const Lines lines(source);
  const size_t first = lines.line_of(r.lo);
  const size_t last = r.hi > r.lo ? lines.line_of(r.hi - 1) : first;
  const size_t width = std::to_string(last + 1).size();
  out.append(width, ' ');
  out.append("--> ");
  out.append(path);
  out.push_back(':');
  out.append(position(lines, r.lo));
  out.push_back('\n');
  append_line(out, width, "", "");

  if (first == last) {
    std::string_view text = lines.text(first);
    const size_t lo = r.lo - lines.start(first);
    const size_t hi = r.hi - lines.start(first) < text.size() ? r.hi - lines.start(first) : text.size();
    const size_t carets = hi > lo ? characters(text.substr(lo, hi - lo)) : 0;
    append_line(out, width, std::to_string(first + 1), text);
    append_line(out, width, "", blanks_before(text, lo) + std::string(carets > 0 ? carets : 1, '^'));
    return out;
  }

  // Over several lines: a frame from the start to the last blamed character. A range that starts
  // at the first character of its line opens with `/` beside that line; one that starts later
  // gets a line of `_` up to its first character.
  std::string_view first_text = lines.text(first);
  const size_t lo = r.lo - lines.start(first);
  const bool starts_line = first_text.find_first_not_of(" \t") >= lo;
  append_line(out, width, std::to_string(first + 1), std::string(starts_line ? "/ " : "  ") + std::string(first_text));
  if (!starts_line) {
    append_line(out, width, "", " " + std::string(characters(first_text.substr(0, lo)) + 1, '_') + "^");
  }
  // As the compiler: the first lines of the range and its last two, with `...` for a gap of more
  // than one line between them.
  std::vector<size_t> shown;
  const size_t middle = first + 4 < last ? first + 4 : last;
  for (size_t line = first + 1; line < middle; ++line) shown.push_back(line);
  if (middle < last - 1) shown.push_back(last - 1);
  shown.push_back(last);
  size_t previous = first;
  for (size_t line : shown) {
    if (line - previous > 2) {
      std::string dots = "...";
      dots.append(width + 3 > dots.size() ? width + 3 - dots.size() : 1, ' ');
      out.append(dots + "|\n");
    } else if (line - previous == 2) {
      append_line(out, width, std::to_string(previous + 2), "| " + std::string(lines.text(previous + 1)));
    }
    append_line(out, width, std::to_string(line + 1), "| " + std::string(lines.text(line)));
    previous = line;
  }
  std::string_view last_text = lines.text(last);
  const size_t end = r.hi - lines.start(last);
  const size_t column = characters(last_text.substr(0, end < last_text.size() ? end : last_text.size()));
  append_line(out, width, "", "|" + std::string(column > 0 ? column : 1, '_') + "^");
  return out;
}

std::vector<File> case_files(std::string_view source, std::string_view file_name) {
  std::vector<File> files;
  const Lexed lexed = lex(source, LexOptions{.invisible_groups = true});
  if (lexed.error) {
    const std::string error = print_error(*lexed.error, lexed, source, file_name);
    files.push_back(File{".tosql", error});
    files.push_back(File{".fromsql", error});
    return files;
  }
  std::string spans;
  const std::pair<const char*, Derive> derives[] = {{".tosql", Derive::ToSql}, {".fromsql", Derive::FromSql}};
  for (const auto& [suffix, derive] : derives) {
    Outcome o = run(derive, lexed.tokens);
    if (o.error) {
      files.push_back(File{suffix, print_error(*o.error, lexed, source, file_name)});
      continue;
    }
    files.push_back(File{suffix, print_expansion(o.expansion)});
    spans.append(spans.empty() ? "// ToSql\n" : "\n");
    if (std::string_view(suffix) == ".fromsql") spans.append("// FromSql\n");
    spans.append(print_spans(o.expansion, lexed, source));
  }
  if (!spans.empty()) files.push_back(File{".spans", spans});
  return files;
}

std::string diff(std::string_view expected, std::string_view actual) {
  auto split = [](std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
      size_t end = text.find('\n');
      if (end == std::string_view::npos) end = text.size() - 1;
      out.push_back(text.substr(0, end + 1));
      text.remove_prefix(end + 1);
    }
    return out;
  };
  const std::vector<std::string_view> a = split(expected);
  const std::vector<std::string_view> b = split(actual);
  // Longest common subsequence, from the ends, so the walk below goes forward.
  std::vector<std::vector<uint32_t>> lcs(a.size() + 1, std::vector<uint32_t>(b.size() + 1, 0));
  for (size_t i = a.size(); i-- > 0;) {
    for (size_t j = b.size(); j-- > 0;) {
      lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    }
  }
  struct Line {
    char mark;
    std::string_view text;
  };
  std::vector<Line> lines;
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() || j < b.size()) {
    if (i < a.size() && j < b.size() && a[i] == b[j]) {
      lines.push_back({' ', a[i++]});
      ++j;
    } else if (i < a.size() && (j == b.size() || lcs[i + 1][j] >= lcs[i][j + 1])) {
      lines.push_back({'-', a[i++]});
    } else {
      lines.push_back({'+', b[j++]});
    }
  }
  // Every changed line, with up to kContext unchanged lines on either side; `...` for the rest.
  constexpr size_t kContext = 3;
  std::vector<bool> shown(lines.size(), false);
  for (size_t k = 0; k < lines.size(); ++k) {
    if (lines[k].mark == ' ') continue;
    const size_t from = k > kContext ? k - kContext : 0;
    for (size_t m = from; m < lines.size() && m <= k + kContext; ++m) shown[m] = true;
  }
  std::string out;
  for (size_t k = 0; k < lines.size(); ++k) {
    if (!shown[k]) {
      if (k == 0 || shown[k - 1]) out.append("...\n");
      continue;
    }
    out.push_back(lines[k].mark);
    out.append(lines[k].text);
    if (lines[k].text.back() != '\n') out.append("\n\\ no line break at the end\n");
  }
  if (std::find(shown.begin(), shown.end(), true) == shown.end()) return "";
  return out;
}

}  // namespace tarvel::golden
