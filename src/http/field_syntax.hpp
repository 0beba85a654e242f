// The syntax of header and trailer fields (RFC 9110 section 5): names, values, lists, and the
// transfer codings that frame an HTTP/1.x body.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

namespace detail {

inline constexpr uint64_t kEachByte = 0x0101010101010101ull;

inline uint64_t loadWord(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

inline uint32_t loadHalfWord(const char* p) {
  uint32_t half;
  std::memcpy(&half, p, sizeof half);
  return half;
}

// Bit 7 of each byte of word that lies in [first, last] (both below 0x80), the other bits
// clear: adding to the low seven bits of a byte never carries into the next one.
constexpr uint64_t bytesIn(uint64_t word, char first, char last) {
  const uint64_t low = word & (0x7f * kEachByte);
  const uint64_t fromFirst = low + static_cast<uint64_t>(0x80 - first) * kEachByte;
  const uint64_t pastLast = low + static_cast<uint64_t>(0x80 - last - 1) * kEachByte;
  return fromFirst & ~pastLast & ~word & (0x80 * kEachByte);
}

// Bit 7 of each byte of word that is an ASCII capital letter, the other bits clear.
constexpr uint64_t capitals(uint64_t word) { return bytesIn(word, 'A', 'Z'); }

// Each ASCII capital letter of word turned into its small letter, the other bytes unchanged.
constexpr uint64_t lowerWord(uint64_t word) { return word | capitals(word) >> 2; }

constexpr bool equalFoldWord(uint64_t a, uint64_t b) {
  return a == b || lowerWord(a) == lowerWord(b);
}

}  // namespace detail

// True when a and b are equal without regard to ASCII letter case. Inline: the header table's
// lookups compare every name with it. Eight bytes at a time, the last word overlapping the one
// before it; shorter texts are gathered into one word.
inline bool equalFold(std::string_view a, std::string_view b) {
  using detail::equalFoldWord;
  using detail::loadHalfWord;
  using detail::loadWord;
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) {
      if (!equalFoldWord(loadWord(p + i), loadWord(q + i))) return false;
    }
    return equalFoldWord(loadWord(p + n - 8), loadWord(q + n - 8));
  }
  if (n >= 4) {
    auto gather = [n](const char* s) {
      return loadHalfWord(s) | uint64_t{loadHalfWord(s + n - 4)} << 32;
    };
    return equalFoldWord(gather(p), gather(q));
  }
  if (n == 0) return true;
  auto gather = [n](const char* s) {
    return uint64_t{static_cast<unsigned char>(s[0])} |
           uint64_t{static_cast<unsigned char>(s[n / 2])} << 8 |
           uint64_t{static_cast<unsigned char>(s[n - 1])} << 16;
  };
  return equalFoldWord(gather(p), gather(q));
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
