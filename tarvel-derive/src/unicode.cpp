// The lookups of unicode.hpp: binary searches over the generated tables of unicode_tables.cpp,
// with ASCII answered directly (the generator checks that the data agree with these fast paths).
#include "unicode.hpp"

#include <algorithm>
#include <cstdint>
#include <span>

#include "unicode_tables.hpp"

namespace tarvel::unicode {
namespace {

using tables::Expansion;
using tables::Offset;
using tables::Range;

bool in_ranges(std::span<const Range> table, char32_t c) {
  // The first range whose last code point is not below c; c is in it if it starts at or before c.
  auto r = std::lower_bound(table.begin(), table.end(), c, [](const Range& x, char32_t v) { return x.last < v; });
  return r != table.end() && r->first <= c;
}

template <class Entry>
const Entry* find_code(std::span<const Entry> table, char32_t c) {
  auto e = std::lower_bound(table.begin(), table.end(), c, [](const Entry& x, char32_t v) { return x.code < v; });
  return e != table.end() && e->code == c ? &*e : nullptr;
}

void append_mapped(std::span<const Expansion> expansions, std::span<const Offset> offsets, char32_t c,
                   std::u32string& out) {
  if (const Expansion* e = find_code(expansions, c)) {
    for (char32_t t : e->to) {
      if (t != 0) {
        out.push_back(t);
      }
    }
  } else if (const Offset* o = find_code(offsets, c)) {
    out.push_back(static_cast<char32_t>(static_cast<int32_t>(c) + o->offset));
  } else {
    out.push_back(c);
  }
}

bool is_ascii_alphanumeric(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}

}  // namespace

std::string_view version() { return tables::kVersion; }

bool is_alphanumeric(char32_t c) {
  return c < 0x80 ? is_ascii_alphanumeric(c) : in_ranges(tables::kAlphanumeric, c);
}

bool is_lowercase(char32_t c) {
  return c < 0x80 ? (c >= U'a' && c <= U'z') : in_ranges(tables::kLowercase, c);
}

bool is_uppercase(char32_t c) {
  return c < 0x80 ? (c >= U'A' && c <= U'Z') : in_ranges(tables::kUppercase, c);
}

bool is_cased(char32_t c) { return in_ranges(tables::kCased, c); }

bool is_case_ignorable(char32_t c) { return in_ranges(tables::kCaseIgnorable, c); }

void append_lower(char32_t c, std::u32string& out) {
  if (c < 0x80) {
    out.push_back(c >= U'A' && c <= U'Z' ? c + 0x20 : c);
  } else {
    append_mapped(tables::kLowerExpansions, tables::kLowerOffsets, c, out);
  }
}

void append_upper(char32_t c, std::u32string& out) {
  if (c < 0x80) {
    out.push_back(c >= U'a' && c <= U'z' ? c - 0x20 : c);
  } else {
    append_mapped(tables::kUpperExpansions, tables::kUpperOffsets, c, out);
  }
}

}  // namespace tarvel::unicode
