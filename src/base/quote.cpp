// The %q form of a text.
#include "base/quote.hpp"

#include <cstdint>

#include "base/utf8.hpp"

namespace frontd {

namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    // Unsigned, so that c >> 4 below stays within 0 to 15 as an index into kHex; a negative char
    // would give a negative index.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          // Control bytes without a short form take two hex digits: 0x1B becomes \x1b.
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t len = utf8::decodeUtf8(text, i, cp);
    // A byte outside valid UTF-8 keeps its value in the output, FF as \xff, and decoding resumes
    // at the very next byte.
    if (len == 0) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      ++i;
    } else if (utf8::printableNonAscii(cp)) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      bool wide = cp > 0xFFFF;
      out += wide ? "\\U" : "\\u";
      for (int shift = wide ? 28 : 12; shift >= 0; shift -= 4)
        out.push_back(kHex[(cp >> shift) & 0xF]);
      i += len;
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace frontd
