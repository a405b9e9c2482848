// Rename rules. A name is decoded from UTF-8 into code points once; the rules work on code points
// (splitting needs a look at the next character, the final-sigma condition at both neighbours)
// and the result is encoded back at the end.
#include "case.hpp"

#include <cstddef>
#include <utility>
#include <vector>

#include "unicode.hpp"
#include "utf8.hpp"

namespace tarvel {
namespace {

constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kFinalSigma = 0x03C2;

// The Final_Sigma condition of the Unicode standard for text[i]: a cased character comes before
// it, with only case-ignorable characters between, and no cased character follows it with only
// case-ignorable characters between. A character that is both cased and case-ignorable (such as
// U+02B0 ʰ) counts as cased, so that test comes first on both sides.
bool is_final_sigma(const std::u32string& text, size_t i) {
  bool cased_before = false;
  for (size_t j = i; j-- > 0;) {
    if (unicode::is_cased(text[j])) {
      cased_before = true;
      break;
    }
    if (!unicode::is_case_ignorable(text[j])) {
      break;
    }
  }
  if (!cased_before) {
    return false;
  }
  for (size_t j = i + 1; j < text.size(); ++j) {
    if (unicode::is_cased(text[j])) {
      return false;
    }
    if (!unicode::is_case_ignorable(text[j])) {
      break;
    }
  }
  return true;
}

std::u32string lower_text(const std::u32string& text) {
  std::u32string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == kCapitalSigma && is_final_sigma(text, i)) {
      out.push_back(kFinalSigma);
    } else {
      unicode::append_lower(text[i], out);
    }
  }
  return out;
}

std::u32string upper_text(const std::u32string& text) {
  std::u32string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    unicode::append_upper(c, out);
  }
  return out;
}

// A word: the half-open range [begin, end) of code points.
using Word = std::pair<size_t, size_t>;

// Splits at non-alphanumeric characters (dropped; empty pieces give no word), then within each
// piece where a lowercase character (or a digit or uncased letter after one) meets an uppercase
// one, and before the last capital of a run of capitals that a lowercase letter follows.
std::vector<Word> split_words(const std::u32string& text) {
  enum class Mode { None, Lower, Upper };
  std::vector<Word> words;
  size_t i = 0;
  while (i < text.size()) {
    if (!unicode::is_alphanumeric(text[i])) {
      ++i;
      continue;
    }
    size_t piece_end = i + 1;
    while (piece_end < text.size() && unicode::is_alphanumeric(text[piece_end])) {
      ++piece_end;
    }
    size_t start = i;
    Mode mode = Mode::None;
    for (size_t k = i; k + 1 < piece_end; ++k) {
      const char32_t c = text[k];
      const char32_t n = text[k + 1];
      const bool c_upper = unicode::is_uppercase(c);
      const Mode next_mode = unicode::is_lowercase(c) ? Mode::Lower : c_upper ? Mode::Upper : mode;
      if (next_mode == Mode::Lower && unicode::is_uppercase(n)) {
        words.emplace_back(start, k + 1);
        start = k + 1;
        mode = Mode::None;
      } else if (mode == Mode::Upper && c_upper && unicode::is_lowercase(n)) {
        // mode is Upper only after a capital since `start`, so this word is not empty.
        words.emplace_back(start, k);
        start = k;
        mode = Mode::None;
      } else {
        mode = next_mode;
      }
    }
    words.emplace_back(start, piece_end);
    i = piece_end;
  }
  return words;
}

enum class WordCase : uint8_t { Lower, Upper, Capitalised };

// Appends text[word] cased as `how`. A capital sigma that ends the word lower-cases to the final
// sigma; the first character of a capitalised word takes its uppercase, not its titlecase, form.
void append_word(const std::u32string& text, Word word, WordCase how, std::u32string& out) {
  for (size_t i = word.first; i < word.second; ++i) {
    const char32_t c = text[i];
    if (how == WordCase::Upper || (how == WordCase::Capitalised && i == word.first)) {
      unicode::append_upper(c, out);
    } else if (c == kCapitalSigma && i + 1 == word.second) {
      out.push_back(kFinalSigma);
    } else {
      unicode::append_lower(c, out);
    }
  }
}

// How a word rule cases the first word and the later ones, and what it puts between words
// (0: nothing).
struct WordStyle {
  WordCase first;
  WordCase rest;
  char32_t separator;
};

WordStyle word_style(RenameRule rule) {
  switch (rule.value()) {
    case RenameRule::PascalCase:
      return {WordCase::Capitalised, WordCase::Capitalised, 0};
    case RenameRule::CamelCase:
      return {WordCase::Lower, WordCase::Capitalised, 0};
    case RenameRule::SnakeCase:
      return {WordCase::Lower, WordCase::Lower, U'_'};
    case RenameRule::ScreamingSnakeCase:
      return {WordCase::Upper, WordCase::Upper, U'_'};
    case RenameRule::KebabCase:
      return {WordCase::Lower, WordCase::Lower, U'-'};
    case RenameRule::ScreamingKebabCase:
      return {WordCase::Upper, WordCase::Upper, U'-'};
    case RenameRule::TrainCase:
      return {WordCase::Capitalised, WordCase::Capitalised, U'-'};
    case RenameRule::Lowercase:
    case RenameRule::Uppercase:
      // Whole-text rules: apply_to_field never asks for their word style.
      break;
  }
  return {WordCase::Lower, WordCase::Lower, 0};
}

std::u32string apply_word_rule(RenameRule rule, const std::u32string& text) {
  const WordStyle style = word_style(rule);
  std::u32string out;
  out.reserve(text.size() + text.size() / 2);
  bool first = true;
  for (const Word& word : split_words(text)) {
    if (!first && style.separator != 0) {
      out.push_back(style.separator);
    }
    append_word(text, word, first ? style.first : style.rest, out);
    first = false;
  }
  return out;
}

}  // namespace

std::optional<RenameRule> RenameRule::from_str(std::string_view text) {
  for (size_t i = 0; i < RENAME_RULES.size(); ++i) {
    if (RENAME_RULES[i] == text) {
      return RenameRule(static_cast<Value>(i));
    }
  }
  return std::nullopt;
}

std::string RenameRule::apply_to_field(RenameRule rule, std::string_view name) {
  const std::u32string text = utf8::decode(name);
  switch (rule.value()) {
    case Lowercase:
      return utf8::encode(lower_text(text));
    case Uppercase:
      return utf8::encode(upper_text(text));
    case PascalCase:
    case CamelCase:
    case SnakeCase:
    case ScreamingSnakeCase:
    case KebabCase:
    case ScreamingKebabCase:
    case TrainCase:
      break;
  }
  return utf8::encode(apply_word_rule(rule, text));
}

}  // namespace tarvel
