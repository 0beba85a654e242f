// JSON string literals.
#include "base/json.hpp"

#include <cstdint>

#include "base/utf8.hpp"

namespace frontd {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnitEscape(std::string& out, uint32_t unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(unit >> shift) & 0xF]);
}

// RFC 8259 section 7: a code point beyond the basic plane is written as a surrogate pair.
void appendCodePointEscape(std::string& out, uint32_t cp) {
  if (cp <= 0xFFFF) {
    appendUnitEscape(out, cp);
    return;
  }
  cp -= 0x10000;
  appendUnitEscape(out, 0xD800 + (cp >> 10));
  appendUnitEscape(out, 0xDC00 + (cp & 0x3FF));
}

void appendAscii(std::string& out, char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    default:
      // The caller passes only bytes below 0x80, so c is never negative here, even where char is
      // signed.
      if (c < 0x20 || c == 0x7F) {
        appendUnitEscape(out, static_cast<uint32_t>(c));
      } else {
        out.push_back(c);
      }
  }
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      appendAscii(out, text[i]);
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t len = utf8::decodeUtf8(text, i, cp);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
    } else if (utf8::printableNonAscii(cp)) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      appendCodePointEscape(out, cp);
      i += len;
    }
  }
  out.push_back('"');
}

}  // namespace frontd
