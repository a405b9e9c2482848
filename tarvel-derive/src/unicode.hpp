// Unicode character classes and full case mappings of single code points, as the rename rules
// need them. unicode.cpp searches tables that tools/gen_unicode_tables.py generates into
// unicode_tables.cpp; version() names the Unicode version they were made from.
#pragma once

#include <string>
#include <string_view>

namespace tarvel::unicode {

// The Unicode version of the tables, such as "15.0.0".
std::string_view version();

// Every function below takes any char32_t value: one that is not a Unicode scalar value (a
// surrogate, or above U+10FFFF) has no property and maps to itself.

// Whether c has the Alphabetic property or belongs to general category Nd, Nl or No.
bool is_alphanumeric(char32_t c);

// Whether c has the Lowercase property (letters such as a, ß, σ, and also ª or ⅰ).
bool is_lowercase(char32_t c);

// Whether c has the Uppercase property (letters such as A, Σ, and also Ⅰ or Ⓐ).
bool is_uppercase(char32_t c);

// Whether c has the Cased property: Lowercase, Uppercase, or general category Lt.
bool is_cased(char32_t c);

// Whether c has the Case_Ignorable property (combining marks, format characters, modifier
// letters and symbols, and word-internal punctuation such as the apostrophe or the full stop).
bool is_case_ignorable(char32_t c);

// Appends the full lowercase mapping of c to `out`: the unconditional mapping of SpecialCasing
// (U+0130 İ gives i followed by U+0307), else the simple mapping, else c itself. The
// context-dependent final sigma is the caller's business: U+03A3 Σ always gives σ here.
void append_lower(char32_t c, std::u32string& out);

// Appends the full uppercase mapping of c to `out`: the unconditional mapping of SpecialCasing
// (ß gives SS, ŉ gives ʼN), else the simple mapping, else c itself.
void append_upper(char32_t c, std::u32string& out);

}  // namespace tarvel::unicode
