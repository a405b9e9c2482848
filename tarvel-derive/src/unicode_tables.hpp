// The character tables behind unicode.cpp, private to the engine's Unicode code. They are defined
// in unicode_tables.cpp, which tools/gen_unicode_tables.py generates from the Unicode Character
// Database; the types here are the ones that file is written against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tarvel::unicode::tables {

// Inclusive range of code points.
struct Range {
  char32_t first;
  char32_t last;
};

// One-character mapping: `code` maps to `code + offset`.
struct Offset {
  char32_t code;
  int32_t offset;
};

// The most characters one full case mapping gives; the generator refuses data with a longer one.
inline constexpr std::size_t kMaxExpansion = 3;

// Multi-character mapping: `code` maps to the non-zero characters of `to`, in order.
struct Expansion {
  char32_t code;
  char32_t to[kMaxExpansion];
};

// The Unicode version the tables were made from, such as "15.0.0".
extern const std::string_view kVersion;

// Every table is non-empty and sorted by code point, ASCII included; the ranges of a class are
// disjoint and not adjacent.

// Code points with the Alphabetic property or in general category Nd, Nl or No.
extern const std::span<const Range> kAlphanumeric;
// Code points with the Lowercase property.
extern const std::span<const Range> kLowercase;
// Code points with the Uppercase property.
extern const std::span<const Range> kUppercase;
// Code points with the Cased property.
extern const std::span<const Range> kCased;
// Code points with the Case_Ignorable property.
extern const std::span<const Range> kCaseIgnorable;

// The full lowercase mapping (SpecialCasing's unconditional entries over UnicodeData's simple
// mappings), split into the code points that map to one other character and those that map to
// several; a code point in neither maps to itself.
extern const std::span<const Offset> kLowerOffsets;
extern const std::span<const Expansion> kLowerExpansions;

// The full uppercase mapping, split the same way.
extern const std::span<const Offset> kUpperOffsets;
extern const std::span<const Expansion> kUpperExpansions;

}  // namespace tarvel::unicode::tables
