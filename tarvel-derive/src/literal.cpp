#include "literal.hpp"

#include <cstdint>

#include "utf8.hpp"

namespace tarvel {
namespace {

bool add_hex_digit(char c, uint32_t& v) {
  if (c >= '0' && c <= '9') {
    v = v * 16 + static_cast<uint32_t>(c - '0');
  } else if (c >= 'a' && c <= 'f') {
    v = v * 16 + static_cast<uint32_t>(c - 'a' + 10);
  } else if (c >= 'A' && c <= 'F') {
    v = v * 16 + static_cast<uint32_t>(c - 'A' + 10);
  } else {
    return false;
  }
  return true;
}

// The value of a plain string literal's body (between the quotes), escapes resolved.
std::optional<std::string> unescape(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c != '\\') {
      // The compiler normalises a CRLF line ending inside a literal to LF.
      if (c == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
      out.push_back(c);
      continue;
    }
    if (++i >= body.size()) return std::nullopt;
    switch (body[i]) {
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case '\\': out.push_back('\\'); break;
      case '0': out.push_back('\0'); break;
      case '\'': out.push_back('\''); break;
      case '"': out.push_back('"'); break;
      case 'x': {
        uint32_t v = 0;
        if (i + 2 >= body.size()) return std::nullopt;
        if (!add_hex_digit(body[i + 1], v) || !add_hex_digit(body[i + 2], v) || v > 0x7F) return std::nullopt;
        out.push_back(static_cast<char>(v));
        i += 2;
        break;
      }
      case 'u': {
        if (i + 1 >= body.size() || body[i + 1] != '{') return std::nullopt;
        size_t j = i + 2;
        uint32_t v = 0;
        int digits = 0;
        while (j < body.size() && body[j] != '}') {
          if (body[j] != '_') {
            if (!add_hex_digit(body[j], v) || ++digits > 6) return std::nullopt;
          }
          ++j;
        }
        if (j >= body.size() || digits == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
        utf8::append(v, out);
        i = j;
        break;
      }
      case '\n':
      case '\r': {
        // A line continuation: the line break and the whitespace after it are dropped.
        while (i + 1 < body.size() &&
               (body[i + 1] == ' ' || body[i + 1] == '\t' || body[i + 1] == '\n' || body[i + 1] == '\r')) {
          ++i;
        }
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

}  // namespace

std::string quote_string(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('"');
  for (unsigned char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::optional<std::string> string_value(std::string_view text) {
  if (!text.empty() && text[0] == '"') {
    size_t i = 1;
    while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
    // The closing quote must end the text: whatever follows it is a suffix.
    if (i + 1 != text.size()) return std::nullopt;
    return unescape(text.substr(1, i - 1));
  }
  if (text.size() >= 3 && text[0] == 'r' && (text[1] == '"' || text[1] == '#')) {
    size_t hashes = 1;
    while (hashes < text.size() && text[hashes] == '#') ++hashes;
    hashes -= 1;
    const size_t open = 1 + hashes;
    if (open >= text.size() || text[open] != '"') return std::nullopt;
    // The literal ends at the first quote followed by as many `#` as opened it; nothing may follow.
    const std::string closing = std::string(1, '"') + std::string(hashes, '#');
    const size_t close = text.find(closing, open + 1);
    if (close == std::string_view::npos || close + closing.size() != text.size()) return std::nullopt;
    std::string value;
    const std::string_view body = text.substr(open + 1, close - open - 1);
    for (size_t k = 0; k < body.size(); ++k) {
      if (body[k] == '\r' && k + 1 < body.size() && body[k + 1] == '\n') continue;
      value.push_back(body[k]);
    }
    return value;
  }
  return std::nullopt;
}

}  // namespace tarvel
