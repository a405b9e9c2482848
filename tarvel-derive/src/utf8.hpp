// UTF-8 in one place: decoding, encoding and well-formedness, for the lexer, the literal values,
// the rename rules and the tools.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvel::utf8 {

// U+FFFD REPLACEMENT CHARACTER, which stands for every ill-formed piece of a decoded text.
inline constexpr char32_t kReplacement = 0xFFFD;

// The first ill-formed piece of a text: its byte offset and length (a byte that cannot start a
// character alone, or a valid lead byte with the continuation bytes that fit it). `at` is npos
// when the whole text is well formed. Overlong forms, surrogates and values above U+10FFFF are
// ill-formed.
struct IllFormed {
  size_t at = std::string_view::npos;
  size_t len = 0;
};
IllFormed first_ill_formed(std::string_view text);

// Decodes a text. Each maximal subpart of an ill-formed sequence becomes one U+FFFD (the Unicode
// standard's recommended practice), so any byte string decodes.
std::u32string decode(std::string_view text);

// The code point of the well-formed character that starts at byte `i` of `text`, and its length
// in bytes through `len`; for a byte that starts no well-formed character, U+FFFD and length 1.
// `i` must be inside the text.
char32_t decode_at(std::string_view text, size_t i, size_t& len);

// Appends the encoding of `c`; a surrogate or a value above U+10FFFF is encoded as U+FFFD.
void append(char32_t c, std::string& out);

// The encoding of every code point of `text`, as `append` gives it.
std::string encode(std::u32string_view text);

// Whether `b` is a continuation byte (10xxxxxx), which never starts a character.
inline bool is_continuation(char b) { return (static_cast<unsigned char>(b) & 0xC0) == 0x80; }

}  // namespace tarvel::utf8
