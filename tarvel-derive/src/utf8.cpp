#include "utf8.hpp"

namespace tarvel::utf8 {
namespace {

// The shape of a sequence by its lead byte: its length and the range the second byte must lie
// in (narrowed to exclude overlong forms, surrogates and values above U+10FFFF); length 0 for a
// byte that cannot start a sequence of two or more bytes.
struct Lead {
  size_t len = 0;
  char32_t bits = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
};

Lead lead_of(unsigned char b) {
  Lead l;
  if (b >= 0xC2 && b <= 0xDF) {
    l.len = 2;
    l.bits = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    l.len = 3;
    l.bits = b & 0x0F;
    if (b == 0xE0) l.lo = 0xA0;
    if (b == 0xED) l.hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    l.len = 4;
    l.bits = b & 0x07;
    if (b == 0xF0) l.lo = 0x90;
    if (b == 0xF4) l.hi = 0x8F;
  }
  return l;
}

// Reads the sequence at byte i: the number of bytes that form its maximal well-formed prefix
// (`len`) and whether that prefix is a whole character (then `c` is its code point).
struct Read {
  size_t len = 1;
  bool complete = false;
  char32_t c = kReplacement;
};

Read read_at(std::string_view text, size_t i) {
  Read r;
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) {
    r.complete = true;
    r.c = b;
    return r;
  }
  const Lead l = lead_of(b);
  if (l.len == 0) return r;
  char32_t c = l.bits;
  for (size_t k = 1; k < l.len; ++k) {
    if (i + k >= text.size()) {
      r.len = k;
      return r;
    }
    const auto next = static_cast<unsigned char>(text[i + k]);
    if (next < (k == 1 ? l.lo : 0x80) || next > (k == 1 ? l.hi : 0xBF)) {
      r.len = k;
      return r;
    }
    c = (c << 6) | (next & 0x3F);
  }
  r.len = l.len;
  r.complete = true;
  r.c = c;
  return r;
}

}  // namespace

IllFormed first_ill_formed(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const Read r = read_at(text, i);
    if (!r.complete) return IllFormed{i, r.len};
    i += r.len;
  }
  return IllFormed{};
}

std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const Read r = read_at(text, i);
    out.push_back(r.complete ? r.c : kReplacement);
    i += r.len;
  }
  return out;
}

char32_t decode_at(std::string_view text, size_t i, size_t& len) {
  const Read r = read_at(text, i);
  len = r.complete ? r.len : 1;
  return r.complete ? r.c : kReplacement;
}

void append(char32_t c, std::string& out) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append(c, out);
  return out;
}

}  // namespace tarvel::utf8
