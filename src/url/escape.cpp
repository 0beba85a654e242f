// Percent-escaping and decoding of the single URL components.
#include "url/escape.hpp"

#include <array>
#include <cstdint>

#include "base/quote.hpp"

namespace frontd::url {

namespace {

constexpr uint8_t bit(Component component) {
  return static_cast<uint8_t>(1u << static_cast<unsigned>(component));
}

constexpr uint8_t kPath = bit(Component::Path);
constexpr uint8_t kFragment = bit(Component::Fragment);
constexpr uint8_t kHost = bit(Component::Host);
constexpr uint8_t kZone = bit(Component::Zone);
constexpr uint8_t kUsername = bit(Component::Username);
constexpr uint8_t kPassword = bit(Component::Password);

// For each byte, the components in which it stands unescaped (RFC 3986 sections 2.2 to 3.5).
// Paths keep every pchar, sub-delimiters included: they are data there, and escaping them
// would change what a back-end sees.
constexpr std::array<uint8_t, 256> kUnescaped = [] {
  std::array<uint8_t, 256> table{};
  auto allow = [&table](std::string_view bytes, uint8_t components) {
    for (char c : bytes) table[static_cast<uint8_t>(c)] |= components;
  };
  constexpr uint8_t kAll = kPath | kFragment | kHost | kZone | kUsername | kPassword;
  allow("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~", kAll);
  allow("!$&'()*+,;=", kPath | kFragment | kHost | kUsername | kPassword);
  allow(":", kPath | kFragment | kHost | kPassword);
  allow("@/", kPath | kFragment);
  allow("?", kFragment);
  allow("[]", kHost);
  return table;
}();

bool standsUnescaped(char c, Component component) {
  return (kUnescaped[static_cast<uint8_t>(c)] & bit(component)) != 0;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

uint8_t hexValue(char c) {
  if (c <= '9') return static_cast<uint8_t>(c - '0');
  return static_cast<uint8_t>((c | 0x20) - 'a' + 10);
}

bool isHostComponent(Component component) {
  return component == Component::Host || component == Component::Zone;
}

// Bytes that a valid escaping may hold as they are. Brackets are accepted in paths and
// fragments although RFC 3986 reserves them, because browsers send them unescaped.
bool mayStandInEscaping(char c, Component component) {
  if (c == '%' || standsUnescaped(c, component)) return true;
  return (c == '[' || c == ']') &&
         (component == Component::Path || component == Component::Fragment);
}

bool isValidEscaping(std::string_view raw, Component component) {
  for (char c : raw) {
    if (!mayStandInEscaping(c, component)) return false;
  }
  return true;
}

// In a host, an escape may only stand for a byte of a non-ASCII name (RFC 3986 section
// 3.2.2); in a zone, also for the unreserved bytes that could stand there as they are.
bool isAllowedHostEscape(uint8_t decoded, Component component) {
  if (decoded >= 0x80) return true;
  return component == Component::Zone && standsUnescaped(static_cast<char>(decoded), component);
}

}  // namespace

size_t unescapedPrefix(std::string_view text, Component component) {
  size_t n = 0;
  while (n < text.size() && standsUnescaped(text[n], component)) ++n;
  return n;
}

std::string escape(std::string_view text, Component component) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (standsUnescaped(c, component)) {
      out += c;
      continue;
    }
    const auto byte = static_cast<uint8_t>(c);
    out += '%';
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 0x0F];
  }
  return out;
}

Result<std::string> unescape(std::string_view text, Component component) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) {
        return Error("invalid URL escape " + quote(text.substr(i, 3)));
      }
      const auto decoded = static_cast<uint8_t>(hexValue(text[i + 1]) << 4 | hexValue(text[i + 2]));
      if (isHostComponent(component) && !isAllowedHostEscape(decoded, component)) {
        return Error("invalid URL escape " + quote(text.substr(i, 3)));
      }
      out += static_cast<char>(decoded);
      i += 2;
      continue;
    }
    if (isHostComponent(component) && static_cast<uint8_t>(c) < 0x80 &&
        !standsUnescaped(c, component)) {
      return Error("invalid character " + quote(text.substr(i, 1)) + " in host name");
    }
    out += c;
  }
  return out;
}

bool isDistinctEscaping(std::string_view raw, std::string_view decoded, Component component) {
  if (!isValidEscaping(raw, component)) return false;
  // Without escapes the texts are equal, and raw is canonical unless it holds a byte that
  // escape() would write as %XX (a bracket).
  if (raw.size() == decoded.size()) {
    for (char c : raw) {
      if (!standsUnescaped(c, component)) return true;
    }
    return false;
  }
  return escape(decoded, component) != raw;
}

std::string escapedForm(std::string_view raw, std::string_view decoded, Component component) {
  if (!raw.empty() && isValidEscaping(raw, component)) {
    auto unescaped = unescape(raw, component);
    if (unescaped && *unescaped == decoded) return std::string(raw);
  }
  return escape(decoded, component);
}

}  // namespace frontd::url
