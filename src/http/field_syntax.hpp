// The syntax of header and trailer fields (RFC 9110 section 5): names, values, lists, and the
// transfer codings that frame an HTTP/1.x body.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace frontd::http {

// RFC 9110 section 5.6.2 token characters.
inline constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = table[c - 32] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) table[c] = true;
  return table;
}();

// A token character of RFC 9110 section 5.6.2 (field names, methods). Inline: header names
// are checked and put in canonical form byte by byte.
inline bool isTokenChar(unsigned char c) { return kTokenChars[c]; }

// A field name is a non-empty token (RFC 9110 section 5.1).
bool isFieldName(std::string_view name);

// A field value without the blanks and tabs around it (RFC 9110 section 5.5).
std::string_view trimBlanks(std::string_view value);

// True when a and b are equal without regard to ASCII letter case. Inline: the header table's
// lookups compare every name with it.
inline bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Walks a comma-separated list (RFC 9110 section 5.6.1): takes the next element, trimmed of
// the bytes in `trimmed` (blanks and tabs unless told otherwise), off the front of list; false
// once the list is used up. Empty elements are given too, for the caller to skip.
bool nextListElement(std::string_view& list, std::string_view& element,
                     std::string_view trimmed = " \t");

// True when a comma-separated header value holds token, compared without regard to ASCII
// letter case after trimming blanks and tabs from each element; elements holding a byte over
// 0x7F never match.
bool hasToken(std::string_view value, std::string_view token);

// What the transfer codings listed in a message's "Transfer-Encoding" values say of its
// framing (RFC 9112 sections 6.1 and 6.3). Chunked: chunked is the final coding and comes
// once. NotChunked: codings are listed and chunked is not among them (a request so framed
// is refused; a reply runs to the close). Malformed: chunked comes before the last coding or
// more than once, or the field lists no coding at all.
enum class TransferFraming { Chunked, NotChunked, Malformed };

// The codings of every "Transfer-Encoding" value of one message, added in order; codings
// compare without regard to letter case.
class TransferCodings {
 public:
  void add(std::string_view value);
  TransferFraming framing() const;
  // How many codings are listed, chunked among them.
  int count() const { return codings_; }

 private:
  int codings_ = 0;
  int chunked_ = 0;
  bool chunkedLast_ = false;
};

// Fields that frame, route, authenticate or otherwise control a message may not be sent in a
// trailer section (RFC 9110 section 6.5.1): such a trailer field is dropped, never applied or
// passed on. Names compare without regard to letter case.
bool allowedInTrailer(std::string_view name);

}  // namespace frontd::http
