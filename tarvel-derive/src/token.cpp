#include "token.hpp"

#include <array>
#include <cstring>

#include "literal.hpp"

namespace tarvel {

bool TokenStream::is_open(uint32_t i) const { return i < size() && tokens[i].kind == TokenKind::Open; }

bool TokenStream::is_open(uint32_t i, Delim d) const { return is_open(i) && tokens[i].delim == d; }

bool TokenStream::is_literal(uint32_t i) const {
  return i < size() && tokens[i].kind == TokenKind::Literal;
}

bool TokenStream::is_lifetime(uint32_t i) const { return is_punct(i, '\'') && is_ident(i + 1); }

uint32_t TokenStream::next(uint32_t i) const {
  if (i >= size()) return size();
  if (tokens[i].kind == TokenKind::Open && tokens[i].match > i && tokens[i].match < size()) {
    return tokens[i].match + 1;
  }
  return i + 1;
}

namespace {

Token make_token(TokenKind kind, uint32_t off, uint32_t len, SpanId span) {
  Token t{};
  t.kind = kind;
  t.delim = Delim::Paren;
  t.spacing = Spacing::Alone;
  t.flags = 0;
  t.text_off = off;
  t.text_len = len;
  t.span = span;
  t.match = kNoToken;
  return t;
}

}  // namespace

void TokenStream::push_ident(std::string_view word, SpanId span) {
  tokens.push_back(make_token(TokenKind::Ident, static_cast<uint32_t>(text.size()),
                              static_cast<uint32_t>(word.size()), span));
  text.append(word);
}

void TokenStream::push_punct(char c, Spacing spacing, SpanId span) {
  Token t = make_token(TokenKind::Punct, static_cast<uint32_t>(text.size()), 1, span);
  t.spacing = spacing;
  tokens.push_back(t);
  text.push_back(c);
}

void TokenStream::push_literal(std::string_view source, SpanId span) {
  tokens.push_back(make_token(TokenKind::Literal, static_cast<uint32_t>(text.size()),
                              static_cast<uint32_t>(source.size()), span));
  text.append(source);
}

void TokenStream::open(Delim d, SpanId span) {
  Token t = make_token(TokenKind::Open, static_cast<uint32_t>(text.size()), 0, span);
  t.delim = d;
  open_groups_.push_back(size());
  tokens.push_back(t);
}

void TokenStream::close(SpanId span) {
  if (open_groups_.empty()) return;
  uint32_t opener = open_groups_.back();
  open_groups_.pop_back();
  Token t = make_token(TokenKind::Close, static_cast<uint32_t>(text.size()), 0, span);
  t.delim = tokens[opener].delim;
  t.match = opener;
  tokens[opener].match = size();
  tokens.push_back(t);
}

void TokenStream::close_all() {
  while (!open_groups_.empty()) close(kCallSite);
}

bool TokenStream::append_template_run(const Token* first, size_t count, uint32_t text_base, const uint32_t* groups,
                                      size_t group_count) {
  const auto at = static_cast<uint32_t>(tokens.size());
  tokens.insert(tokens.end(), first, first + count);
  const auto text_end = static_cast<uint32_t>(text.size());
  Token* t = tokens.data() + at;
  for (size_t k = 0; k < count; ++k) t[k].text_off += text_base;
  for (size_t j = 0; j < group_count; ++j) {
    Token& g = t[groups[j]];
    g.text_off = text_end;
    if (g.match != kNoToken) {
      // Paired within the run.
      g.match += at;
    } else if (g.kind == TokenKind::Open) {
      open_groups_.push_back(at + groups[j]);
    } else {
      if (open_groups_.empty() || tokens[open_groups_.back()].delim != g.delim) {
        tokens.resize(at + groups[j]);
        return false;
      }
      const uint32_t opener = open_groups_.back();
      open_groups_.pop_back();
      g.match = opener;
      tokens[opener].match = at + groups[j];
    }
  }
  return true;
}

void TokenStream::append(const TokenStream& src, Range r) {
  if (r.end > src.size()) r.end = src.size();
  if (r.begin == 0 && r.end == src.size() && src.open_groups_.empty() && &src != this) {
    // A whole stream whose groups are all closed: its tokens and text go over in one piece each,
    // with text offsets and match indices moved by where they land.
    const auto text_base = static_cast<uint32_t>(text.size());
    const auto token_base = static_cast<uint32_t>(tokens.size());
    text.append(src.text);
    tokens.insert(tokens.end(), src.tokens.begin(), src.tokens.end());
    Token* t = tokens.data() + token_base;
    for (uint32_t k = 0, n = src.size(); k < n; ++k) {
      t[k].text_off += text_base;
      if (t[k].match != kNoToken) t[k].match += token_base;
    }
    return;
  }
  // Depth of groups opened by this copy; closers beyond it belong to groups outside the range.
  size_t depth = 0;
  for (uint32_t i = r.begin; i < r.end; ++i) {
    const Token& t = src.tokens[i];
    switch (t.kind) {
      case TokenKind::Ident:
      case TokenKind::Punct:
      case TokenKind::Literal: {
        // The copy keeps everything but the text offset, the reusable mark included.
        Token copy = t;
        copy.text_off = static_cast<uint32_t>(text.size());
        text.append(src.text_of(i));
        tokens.push_back(copy);
        break;
      }
      case TokenKind::Open:
        open(t.delim, t.span);
        tokens.back().flags = t.flags;
        ++depth;
        break;
      case TokenKind::Close:
        if (depth > 0) {
          close(t.span);
          tokens.back().flags = t.flags;
          --depth;
        }
        break;
    }
  }
  // A range that ends inside a group is completed with call-site closers.
  while (depth > 0) {
    close(kCallSite);
    --depth;
  }
}

bool is_plain_identifier(std::string_view word) {
  // Raw pointers and the character table: the answer check asks this for every identifier that
  // the engine makes, in builds without optimisation too.
  const char* p = word.data();
  size_t n = word.size();
  if (n > 2 && p[0] == 'r' && p[1] == '#') {
    if (!can_be_raw(word.substr(2))) return false;
    p += 2;
    n -= 2;
  }
  if (n == 0 || (kIdentChars[static_cast<unsigned char>(p[0])] & kIdentStart) == 0) return false;
  for (size_t i = 1; i < n; ++i) {
    if ((kIdentChars[static_cast<unsigned char>(p[i])] & kIdentContinue) == 0) return false;
  }
  return true;
}

bool is_literal_text(std::string_view text) {
  // Most literals the engine makes are quoted names: printable ASCII other than `"` and `\` between
  // two quotes is one string literal without a suffix, which needs no lexing to tell.
  const char* p = text.data();
  const size_t n = text.size();
  if (n >= 2 && p[0] == '"' && p[n - 1] == '"') {
    size_t i = 1;
    const size_t last = n - 1;
    while (i < last && p[i] >= 0x20 && p[i] <= 0x7E && p[i] != '"' && p[i] != '\\') ++i;
    if (i == last) return true;
  }
  if (!is_one_literal(text)) return false;
  // The lexer reads `'''` as a character literal that the compiler then refuses: the quote itself
  // must be escaped.
  if (text.substr(0, 3) == "'''" || text.substr(0, 4) == "b'''") return false;
  // The suffix follows the last quote, or makes up a number's tail.
  const size_t quote = text.find_last_of("\"'");
  for (size_t i = quote == std::string_view::npos ? 0 : quote + 1; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  }
  return true;
}

uint32_t first_malformed(const TokenStream& s) {
  // Raw pointers: this runs over every answer, in builds without optimisation too.
  const Token* t = s.tokens.data();
  const uint32_t n = s.size();
  const size_t text_size = s.text.size();
  std::vector<uint32_t> open;
  for (uint32_t i = 0; i < n; ++i) {
    if (static_cast<size_t>(t[i].text_off) + t[i].text_len > text_size) return i;
    if (static_cast<uint8_t>(t[i].delim) > static_cast<uint8_t>(Delim::None)) return i;
    switch (t[i].kind) {
      case TokenKind::Ident:
      case TokenKind::Literal:
        if (t[i].text_len == 0) return i;
        break;
      case TokenKind::Punct:
        if (t[i].text_len != 1) return i;
        break;
      case TokenKind::Open:
        if (t[i].match <= i || t[i].match >= n) return i;
        open.push_back(i);
        break;
      case TokenKind::Close: {
        const uint32_t m = t[i].match;
        if (open.empty() || open.back() != m || t[m].match != i || t[m].delim != t[i].delim) return i;
        open.pop_back();
        break;
      }
      default:
        return i;
    }
  }
  return open.empty() ? kNoToken : open.back();
}

void push_str_literal(TokenStream& out, std::string_view value, SpanId span) {
  // Quoted straight into the pool.
  const auto off = static_cast<uint32_t>(out.text.size());
  append_quoted_string(out.text, value);
  out.tokens.push_back(make_token(TokenKind::Literal, off, static_cast<uint32_t>(out.text.size() - off), span));
}

void push_usize_literal(TokenStream& out, uint64_t n, SpanId span) {
  std::string s = std::to_string(n);
  s += "usize";
  out.push_literal(s, span);
}

namespace {

bool is_template_digit(char c) { return c >= '0' && c <= '9'; }

// Rust's multi-character operators, longest first, for the template reader's longest match.
constexpr std::array<std::string_view, 24> kOperators = {
    "<<=", ">>=", "...", "..=", "::", "->", "=>", "==", "!=", "<=", ">=", "<<",
    ">>",  "&&",  "||",  "+=",  "-=", "*=", "/=", "%=", "^=", "&=", "|=", "..",
};

// In a Template's tokens: a splice point, whose `match` is the argument's index.
constexpr TokenKind kSpliceKind = static_cast<TokenKind>(0xFF);

// A template read once: its tokens with text offsets into `text`, groups as bare Open and Close
// (they pair up in the stream the template is replayed into), and splice points.
struct Template {
  std::string source;  // the template text it was read from
  std::vector<Token> tokens;
  std::string text;
  // One more than the highest splice index, 0 without splices.
  size_t splices = 0;
  // The indices of the splice points in `tokens`, in order.
  std::vector<uint32_t> splice_points;
  // The groups' tokens of each run between splice points, in order, by their index in the run; and
  // per run, where its groups end in `groups`. A group that opens and closes in one run is paired
  // here: its Open's and Close's `match` hold each other's index in the run. Any other Open or
  // Close has kNoToken there and is paired as the run is replayed.
  std::vector<uint32_t> groups;
  std::vector<uint32_t> run_groups_end;
  // The reader met something that is not template text; nothing is replayed.
  bool malformed = false;
};

void add_template_token(Template& t, TokenKind kind, std::string_view text, Spacing spacing = Spacing::Alone) {
  // Identifiers and literals are checked here, once, for the answer's rules.
  if (kind == TokenKind::Ident && !is_plain_identifier(text)) t.malformed = true;
  if (kind == TokenKind::Literal && !is_literal_text(text)) t.malformed = true;
  Token tok = make_token(kind, static_cast<uint32_t>(t.text.size()), static_cast<uint32_t>(text.size()), kCallSite);
  tok.spacing = spacing;
  tok.flags = kChecked;
  t.tokens.push_back(tok);
  t.text.append(text);
}

void add_template_group(Template& t, TokenKind kind, Delim d) {
  Token tok = make_token(kind, 0, 0, kCallSite);
  tok.delim = d;
  tok.flags = kChecked;
  t.tokens.push_back(tok);
}

// Reads template text into a Template; see `emit` for what the text may hold.
void read_template(std::string_view tpl, Template& out) {
  size_t i = 0;
  const size_t n = tpl.size();
  while (i < n) {
    const char c = tpl[i];
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      ++i;
    } else if (c == 'r' && i + 2 < n && tpl[i + 1] == '#' && is_ascii_ident_start(tpl[i + 2])) {
      size_t j = i + 3;
      while (j < n && is_ascii_ident_continue(tpl[j])) ++j;
      add_template_token(out, TokenKind::Ident, tpl.substr(i, j - i));
      i = j;
    } else if (tpl.substr(i, 2) == "\xC2\xAB" || tpl.substr(i, 2) == "\xC2\xBB") {
      add_template_group(out, tpl[i + 1] == '\xAB' ? TokenKind::Open : TokenKind::Close, Delim::None);
      i += 2;
    } else if (is_ascii_ident_start(c)) {
      size_t j = i + 1;
      while (j < n && is_ascii_ident_continue(tpl[j])) ++j;
      add_template_token(out, TokenKind::Ident, tpl.substr(i, j - i));
      i = j;
    } else if (is_template_digit(c)) {
      size_t j = i + 1;
      while (j < n && is_ascii_ident_continue(tpl[j])) ++j;
      add_template_token(out, TokenKind::Literal, tpl.substr(i, j - i));
      i = j;
    } else if (c == '"') {
      size_t j = i + 1;
      while (j < n && tpl[j] != '"') j += (tpl[j] == '\\') ? 2 : 1;
      if (j >= n) {
        out.malformed = true;  // unterminated string
        return;
      }
      add_template_token(out, TokenKind::Literal, tpl.substr(i, j + 1 - i));
      i = j + 1;
    } else if (c == '\'' && i + 1 < n && is_ascii_ident_start(tpl[i + 1])) {
      add_template_token(out, TokenKind::Punct, "'", Spacing::Joint);
      size_t j = i + 1;
      while (j < n && is_ascii_ident_continue(tpl[j])) ++j;
      add_template_token(out, TokenKind::Ident, tpl.substr(i + 1, j - i - 1));
      i = j;
    } else if (c == '(' || c == '[' || c == '{') {
      add_template_group(out, TokenKind::Open, c == '(' ? Delim::Paren : c == '[' ? Delim::Bracket : Delim::Brace);
      ++i;
    } else if (c == ')' || c == ']' || c == '}') {
      add_template_group(out, TokenKind::Close, c == ')' ? Delim::Paren : c == ']' ? Delim::Bracket : Delim::Brace);
      ++i;
    } else if (c == '$' && i + 1 < n && is_template_digit(tpl[i + 1])) {
      const auto k = static_cast<uint32_t>(tpl[i + 1] - '0');
      Token splice = make_token(kSpliceKind, 0, 0, kCallSite);
      splice.match = k;
      out.splice_points.push_back(static_cast<uint32_t>(out.tokens.size()));
      out.tokens.push_back(splice);
      if (k + 1 > out.splices) out.splices = k + 1;
      i += 2;
    } else if (is_punct_char(c)) {
      size_t len = 1;
      for (std::string_view op : kOperators) {
        if (tpl.substr(i, op.size()) == op) {
          len = op.size();
          break;
        }
      }
      for (size_t k = 0; k < len; ++k) {
        add_template_token(out, TokenKind::Punct, tpl.substr(i + k, 1), k + 1 < len ? Spacing::Joint : Spacing::Alone);
      }
      i += len;
    } else {
      out.malformed = true;  // a character that no template token starts with
      return;
    }
  }
}

// Pairs the groups that open and close within one run of `t` (see Template::groups). A closer
// whose delimiter differs from the run's innermost open group could never close it: the template
// is malformed.
void pair_template_groups(Template& t) {
  std::vector<uint32_t> open;
  uint32_t run_start = 0;
  for (uint32_t k = 0; k < t.tokens.size(); ++k) {
    Token& x = t.tokens[k];
    if (x.kind == kSpliceKind) {
      t.run_groups_end.push_back(static_cast<uint32_t>(t.groups.size()));
      open.clear();
      run_start = k + 1;
    } else if (x.kind == TokenKind::Open) {
      t.groups.push_back(k - run_start);
      open.push_back(k);
    } else if (x.kind == TokenKind::Close) {
      t.groups.push_back(k - run_start);
      if (!open.empty()) {
        Token& o = t.tokens[open.back()];
        if (o.delim != x.delim) {
          t.malformed = true;
          return;
        }
        o.match = k - run_start;
        x.match = open.back() - run_start;
        open.pop_back();
      }
    }
  }
  t.run_groups_end.push_back(static_cast<uint32_t>(t.groups.size()));
}

// The templates read so far on one thread, each under the address and length of the text it was
// read from. The engine's templates are string literals, so the table stays as small as the number
// of templates; the contents are compared too, so text at a reused address is read anew. Entries
// are never removed, and never move: they live in blocks that are filled but never grown, so a
// Template stays where it is for as long as its thread runs. One table per thread needs no lock
// (and no <mutex>, a costly header for every build of the engine); a thread that runs derives
// reads each template once.
class TemplateTable {
 public:
  const Template& get(std::string_view tpl) {
    const size_t mask = slots_.size() - 1;
    size_t h = (reinterpret_cast<uintptr_t>(tpl.data()) >> 3) * 0x9E3779B97F4A7C15ull;
    for (size_t i = (h ^ tpl.size()) & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.tpl == nullptr) break;
      if (slot.data == tpl.data() && slot.size == tpl.size() &&
          (tpl.empty() || std::memcmp(slot.tpl->source.data(), tpl.data(), tpl.size()) == 0)) {
        return *slot.tpl;
      }
    }
    if (blocks_.empty() || blocks_.back().size() == kBlock) {
      blocks_.emplace_back();
      blocks_.back().reserve(kBlock);
    }
    Template& t = blocks_.back().emplace_back();
    t.source.assign(tpl);
    read_template(tpl, t);
    if (!t.malformed) pair_template_groups(t);
    insert(Slot{tpl.data(), tpl.size(), &t});
    return t;
  }

 private:
  struct Slot {
    const char* data = nullptr;
    size_t size = 0;
    const Template* tpl = nullptr;
  };

  void insert(Slot s) {
    if (2 * (used_ + 1) > slots_.size()) {
      std::vector<Slot> old(slots_.size() * 2);
      old.swap(slots_);
      used_ = 0;
      for (const Slot& o : old) {
        if (o.tpl != nullptr) insert(o);
      }
    }
    const size_t mask = slots_.size() - 1;
    size_t h = (reinterpret_cast<uintptr_t>(s.data) >> 3) * 0x9E3779B97F4A7C15ull;
    size_t i = (h ^ s.size) & mask;
    // A slot for the same address and length (text that changed) is taken over.
    while (slots_[i].tpl != nullptr && !(slots_[i].data == s.data && slots_[i].size == s.size)) i = (i + 1) & mask;
    if (slots_[i].tpl == nullptr) ++used_;
    slots_[i] = s;
  }

  // Templates per block: a block is reserved once and never grows past it, so its elements stay
  // put while later blocks are added (moving a block moves its buffer, not the elements).
  static constexpr size_t kBlock = 64;
  std::vector<std::vector<Template>> blocks_;
  std::vector<Slot> slots_ = std::vector<Slot>(128);
  size_t used_ = 0;
};

// The template read from `tpl`. A small cache in front of the thread's table, under the text's
// address and length and checked against the contents as the table is, spares the table's probe
// on nearly every call.
const Template& find_template(std::string_view tpl) {
  struct Entry {
    const char* data;
    size_t size;
    const Template* tpl;
  };
  thread_local TemplateTable table;
  thread_local std::array<Entry, 256> cache{};
  const size_t h = (((reinterpret_cast<uintptr_t>(tpl.data()) >> 3) ^ tpl.size()) * 0x9E3779B97F4A7C15ull) >> 56;
  Entry& e = cache[h];
  if (e.tpl != nullptr && e.data == tpl.data() && e.size == tpl.size() &&
      (tpl.empty() || std::memcmp(e.tpl->source.data(), tpl.data(), tpl.size()) == 0)) {
    return *e.tpl;
  }
  const Template& t = table.get(tpl);
  e = Entry{tpl.data(), tpl.size(), &t};
  return t;
}

thread_local uint64_t g_template_faults = 0;

}  // namespace

uint64_t template_faults() { return g_template_faults; }

void emit(TokenStream& out, std::string_view tpl, std::initializer_list<Splice> args) {
  const Template& t = find_template(tpl);
  if (t.malformed || t.splices > args.size()) {
    ++g_template_faults;
    return;
  }
  // The template's text goes into the pool once; its tokens point into that copy. The runs of
  // tokens between splice points go over in one piece each.
  const auto base = static_cast<uint32_t>(out.text.size());
  out.text.append(t.text);
  const Token* toks = t.tokens.data();
  const uint32_t* groups = t.groups.data();
  uint32_t from = 0;
  uint32_t groups_from = 0;
  for (size_t run = 0; run < t.splice_points.size(); ++run) {
    const uint32_t at = t.splice_points[run];
    const uint32_t groups_end = t.run_groups_end[run];
    if (!out.append_template_run(toks + from, at - from, base, groups + groups_from, groups_end - groups_from)) {
      ++g_template_faults;
      return;
    }
    const Splice& sp = args.begin()[toks[at].match];
    out.append(*sp.src, sp.range);
    from = at + 1;
    groups_from = groups_end;
  }
  if (!out.append_template_run(toks + from, t.tokens.size() - from, base, groups + groups_from,
                               t.groups.size() - groups_from)) {
    ++g_template_faults;
  }
}

std::string to_string(const TokenStream& s) {
  std::string out;
  bool glue = true;  // no blank before the next token
  for (uint32_t i = 0; i < s.size(); ++i) {
    const Token& t = s[i];
    if (t.kind == TokenKind::Open && t.delim == Delim::None) continue;
    if (t.kind == TokenKind::Close && t.delim == Delim::None) continue;
    if (!glue && t.kind != TokenKind::Close) out.push_back(' ');
    glue = false;
    switch (t.kind) {
      case TokenKind::Ident:
      case TokenKind::Literal:
        out.append(s.text_of(i));
        break;
      case TokenKind::Punct:
        out.append(s.text_of(i));
        glue = t.spacing == Spacing::Joint;
        break;
      case TokenKind::Open:
        out.push_back(t.delim == Delim::Paren ? '(' : t.delim == Delim::Bracket ? '[' : '{');
        glue = true;
        break;
      case TokenKind::Close:
        out.push_back(t.delim == Delim::Paren ? ')' : t.delim == Delim::Bracket ? ']' : '}');
        break;
    }
  }
  return out;
}

}  // namespace tarvel
