// The integer syntax of command-line option values.
#include "options/parse_int.hpp"

#include <limits>

namespace frontd::options {

namespace {

constexpr char lower(char c) { return static_cast<char>(c | 0x20); }

// Whether every "_" in digits (sign already removed, base prefix still present) stands between
// two digits, a base prefix counting as a digit.
bool underscoresBetweenDigits(std::string_view digits) {
  enum class Last { Start, Digit, Underscore, Other };
  Last last = Last::Start;
  size_t i = 0;
  bool hex = false;
  if (digits.size() >= 2 && digits[0] == '0' &&
      (lower(digits[1]) == 'b' || lower(digits[1]) == 'o' || lower(digits[1]) == 'x')) {
    i = 2;
    last = Last::Digit;
    hex = lower(digits[1]) == 'x';
  }
  for (; i < digits.size(); ++i) {
    char c = digits[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      last = Last::Digit;
    } else if (c == '_') {
      if (last != Last::Digit) return false;
      last = Last::Underscore;
    } else {
      if (last == Last::Underscore) return false;
      last = Last::Other;
    }
  }
  return last != Last::Underscore;
}

// The magnitude of an unsigned word (no sign) in base 2, 8, 10 or 16 chosen by its prefix.
IntSyntax parseMagnitude(std::string_view word, uint64_t& out) {
  if (word.empty()) return IntSyntax::ParseError;
  std::string_view digits = word;
  unsigned base = 10;
  if (digits[0] == '0') {
    if (digits.size() >= 3 && lower(digits[1]) == 'b') {
      base = 2, digits.remove_prefix(2);
    } else if (digits.size() >= 3 && lower(digits[1]) == 'o') {
      base = 8, digits.remove_prefix(2);
    } else if (digits.size() >= 3 && lower(digits[1]) == 'x') {
      base = 16, digits.remove_prefix(2);
    } else {
      base = 8, digits.remove_prefix(1);
    }
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t cutoff = kMax / base + 1;  // the least n for which n * base overflows
  bool underscores = false;
  uint64_t n = 0;
  for (char c : digits) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return IntSyntax::ParseError;
    }
    if (d >= base) return IntSyntax::ParseError;
    if (n >= cutoff) return IntSyntax::OutOfRange;
    n *= base;
    uint64_t next = n + d;
    if (next < n) return IntSyntax::OutOfRange;
    n = next;
  }
  if (underscores && !underscoresBetweenDigits(word)) return IntSyntax::ParseError;
  out = n;
  return IntSyntax::Ok;
}

}  // namespace

ParsedInt parseInt64(std::string_view word) {
  bool negative = false;
  if (!word.empty() && (word[0] == '+' || word[0] == '-')) {
    negative = word[0] == '-';
    word.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  IntSyntax outcome = parseMagnitude(word, magnitude);
  if (outcome != IntSyntax::Ok) return {outcome, 0};
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if (!negative && magnitude >= kLimit) return {IntSyntax::OutOfRange, 0};
  if (negative && magnitude > kLimit) return {IntSyntax::OutOfRange, 0};
  // Two's complement negation of the magnitude covers -2^63, which has no positive twin.
  int64_t value = negative ? static_cast<int64_t>(~magnitude + 1) : static_cast<int64_t>(magnitude);
  return {IntSyntax::Ok, value};
}

}  // namespace frontd::options
