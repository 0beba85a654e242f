// YAML 1.1 scalar resolution (https://yaml.org/type/) and the typed values taken from scalars.
#include "yaml/scalar.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace frontd::yaml {

namespace {

// shortTag cuts this prefix off a written tag, while scalarType compares whole tags, so a local
// tag such as "!port" passes through shortTag unchanged.
constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

template <size_t N>
bool isOneOf(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

// The empty word matters beyond its meaning: resolvePlain tests this list first, so the text is
// known to be non-empty when it reads the first character.
constexpr std::array<std::string_view, 5> kNullWords = {"", "~", "null", "Null", "NULL"};
constexpr std::array<std::string_view, 11> kTrueWords = {
    "y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
constexpr std::array<std::string_view, 11> kFalseWords = {
    "n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
// Spelled out because the float pattern needs digits and would refuse all of these; truncatedFloat
// uses the same list to turn them away.
constexpr std::array<std::string_view, 12> kSpecialFloats = {".inf",  ".Inf",  ".INF",  "+.inf",
                                                             "+.Inf", "+.INF", "-.inf", "-.Inf",
                                                             "-.INF", ".nan",  ".NaN",  ".NAN"};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isSign(char c) { return c == '+' || c == '-'; }

// Drops underscores wherever they stand, so "1_000" and "1__000_" both become "1000".
std::string withoutUnderscores(std::string_view text) {
  std::string out;
  std::copy_if(text.begin(), text.end(), std::back_inserter(out), [](char c) { return c != '_'; });
  return out;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool matchesFloatPattern(std::string_view text) {
  // One cursor runs over the whole text: each part of the pattern moves i forward, and the digits
  // lambda returns how many digits it passed, so a zero marks a required part that is absent.
  size_t i = 0;
  auto digits = [&] {
    const size_t start = i;
    while (i < text.size() && isDigit(text[i])) ++i;
    return i - start;
  };
  if (i < text.size() && isSign(text[i])) ++i;
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < text.size() && text[i] == '.') {
      ++i;
      // The count is ignored on purpose: after a whole part the fraction may be empty, so "1."
      // matches, while "." alone fails in the branch above.
      digits();
    }
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && isSign(text[i])) ++i;
    if (digits() == 0) return false;
  }
  return i == text.size();
}

// Sign and magnitude are kept apart so that one type covers both -2^63 and the unsigned values up
// to 2^64-1.
struct Integer {
  bool signWritten = false;
  bool negative = false;
  uint64_t magnitude = 0;
};

// An optional sign, then digits in base 10, or after 0x (16), 0o or a bare leading 0 (8), 0b (2).
// nullopt when the text is no such integer or its magnitude exceeds 64 bits.
std::optional<Integer> parseInteger(std::string_view text) {
  Integer n;
  if (!text.empty() && isSign(text.front())) {
    n.signWritten = true;
    n.negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  // The size test demands a digit after the prefix. A bare "0x" falls to the octal branch, where
  // "x" is no digit and the parse fails.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'o' || text[1] == 'b')) {
    base = text[1] == 'x' ? 16 : text[1] == 'o' ? 8 : 2;
    text.remove_prefix(2);
  } else if (text.size() > 1 && text[0] == '0') {
    // "010" becomes "10" in base 8, which is 8. "0800" fails here because 8 is no octal digit, and
    // resolvePlain then finds it to be a Float. A lone "0" stays in base 10.
    base = 8;
    text.remove_prefix(1);
  }
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, n.magnitude, base);
  // from_chars takes no sign for an unsigned target, so "+-5" and "0x-5" are refused; comparing
  // stop with end refuses trailing characters such as the "a" in "12a".
  if (text.empty() || ec != std::errc() || stop != end) return std::nullopt;
  return n;
}

std::optional<int64_t> toInt64(const Integer& n) {
  constexpr uint64_t kMaxPositive = uint64_t{INT64_MAX};
  if (!n.negative) {
    if (n.magnitude > kMaxPositive) return std::nullopt;
    return static_cast<int64_t>(n.magnitude);
  }
  if (n.magnitude > kMaxPositive + 1) return std::nullopt;
  // The subtraction is done unsigned, where wrapping is defined: a magnitude of 2^63 gives 2^63
  // again, which converts to INT64_MIN. Negating a signed value could not reach it without
  // overflow.
  return static_cast<int64_t>(0 - n.magnitude);
}

// Consumes between 1 and maxDigits decimal digits from the front of text into value.
bool takeNumber(std::string_view& text, size_t maxDigits, int& value) {
  size_t n = 0;
  value = 0;
  // The callers pass at most 4 for maxDigits, which keeps value far from int overflow. Further
  // digits stay in text, where the caller's next takeChar fails on them.
  while (n < text.size() && n < maxDigits && isDigit(text[n]))
    value = value * 10 + (text[n++] - '0');
  text.remove_prefix(n);
  return n > 0;
}

bool takeChar(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) return false;
  text.remove_prefix(1);
  return true;
}

bool isValidDate(int year, int month, int day) {
  constexpr std::array<int, 12> kDays = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is tested before it indexes the table, and the short-circuit keeps the index within
  // 0 to 11. February counts 29 days here; the leap test below corrects that, so 1900-02-29 fails
  // and 2000-02-29 passes.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return !(month == 2 && day == 29 && !leap);
}

// h(h):m(m):s(s) with an optional fraction of a second.
bool takeTime(std::string_view& text) {
  int hour, minute, second, fraction;
  if (!takeNumber(text, 2, hour) || !takeChar(text, ':') || !takeNumber(text, 2, minute) ||
      !takeChar(text, ':') || !takeNumber(text, 2, second)) {
    return false;
  }
  if (takeChar(text, '.')) {
    // Demands one digit after the dot, then skips the rest whatever their number; the fraction's
    // value is not used.
    if (!takeNumber(text, 1, fraction)) return false;
    while (!text.empty() && isDigit(text.front())) text.remove_prefix(1);
  }
  return hour < 24 && minute < 60 && second < 60;
}

// YYYY-M(M)-D(D), alone, or with "T"/"t", a time and a zone (Z or +hh:mm), or with one blank
// and a time without zone (https://yaml.org/type/timestamp.html).
bool isTimestamp(std::string_view text) {
  int year, month, day;
  // takeNumber would accept a shorter year, so the four digits are checked first; the size test
  // comes before it because the iterator range needs four characters.
  if (text.size() < 5 || !std::all_of(text.begin(), text.begin() + 4, isDigit) || text[4] != '-') {
    return false;
  }
  if (!takeNumber(text, 4, year) || !takeChar(text, '-') || !takeNumber(text, 2, month) ||
      !takeChar(text, '-') || !takeNumber(text, 2, day) || !isValidDate(year, month, day)) {
    return false;
  }
  if (text.empty()) return true;
  // A zone after this form leaves text over, so "2024-01-31 10:00:00Z" is no timestamp and ends up
  // as Str.
  if (takeChar(text, ' ')) return takeTime(text) && text.empty();
  if (!takeChar(text, 'T') && !takeChar(text, 't')) return false;
  if (!takeTime(text)) return false;
  if (takeChar(text, 'Z')) return text.empty();
  int zoneHour, zoneMinute;
  return (takeChar(text, '+') || takeChar(text, '-')) && text.size() == 5 &&
         takeNumber(text, 2, zoneHour) && takeChar(text, ':') && takeNumber(text, 2, zoneMinute);
}

// A value written as a number that a 64-bit float cannot hold (1e400) stays text.
bool isFiniteFloat(const std::string& text) {
  return std::isfinite(std::strtod(text.c_str(), nullptr));
}

// The order of the tests carries the result: the words come first, then the first character rules
// out ordinary text, and Int is tried before Float because the float pattern also matches whole
// numbers such as "12".
ScalarType resolvePlain(std::string_view text) {
  if (isOneOf(text, kNullWords)) return ScalarType::Null;
  if (isOneOf(text, kTrueWords) || isOneOf(text, kFalseWords)) return ScalarType::Bool;
  if (isOneOf(text, kSpecialFloats)) return ScalarType::Float;
  const char first = text.front();
  if (first == '.') return matchesFloatPattern(text) ? ScalarType::Float : ScalarType::Str;
  if (!isDigit(first) && !isSign(first)) return ScalarType::Str;
  if (isTimestamp(text)) return ScalarType::Timestamp;
  const std::string number = withoutUnderscores(text);
  // Like other YAML readers, integers up to 2^64-1 without a sign still count as integers.
  if (auto n = parseInteger(number); n && (toInt64(*n) || !n->signWritten)) return ScalarType::Int;
  if (matchesFloatPattern(number) && isFiniteFloat(number)) return ScalarType::Float;
  return ScalarType::Str;
}

// A Float cut toward zero, when the result fits the signed 64-bit range.
std::optional<int64_t> truncatedFloat(std::string_view text) {
  // strtod does not know the leading dot of ".inf" and would return 0, which would then pass as a
  // valid integer.
  if (isOneOf(text, kSpecialFloats)) return std::nullopt;
  const std::string number = withoutUnderscores(text);
  // Whole decimal numbers (0800, or integers too long for 64 bits) are taken exactly: through a
  // double, a value just beyond the range would round back into it.
  std::string_view digits(number);
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && isSign(digits.front())) digits.remove_prefix(1);
  if (std::all_of(digits.begin(), digits.end(), isDigit)) {
    // For "-9223372036854775809" the magnitude is 2^63+1, which toInt64 refuses; as a double it
    // would round to -2^63 and be accepted. The base is 10 here, so "0800" gives 800.
    Integer n{true, negative, 0};
    auto [stop, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n.magnitude);
    if (ec != std::errc()) return std::nullopt;
    return toInt64(n);
  }
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  const double value = std::strtod(number.c_str(), nullptr);
  // Written as a negation so that NaN fails too. The upper bound is exclusive because 2^63 itself
  // does not fit, while -2^63 does; a cast from outside this range would be undefined.
  if (!(value >= -kLimit && value < kLimit)) return std::nullopt;
  return static_cast<int64_t>(std::trunc(value));
}

}  // namespace

ScalarType scalarType(const Node& scalar) {
  if (!scalar.tag.empty()) {
    const std::string_view tag = scalar.tag;
    if (tag == "tag:yaml.org,2002:str") return ScalarType::Str;
    if (tag == "tag:yaml.org,2002:null") return ScalarType::Null;
    constexpr std::array<std::string_view, 4> kResolvedTags = {
        "tag:yaml.org,2002:bool", "tag:yaml.org,2002:int", "tag:yaml.org,2002:float",
        "tag:yaml.org,2002:timestamp"};
    // Past this point the plain flag is not consulted, so a quoted "12" tagged !!int resolves to
    // Int.
    if (!isOneOf(tag, kResolvedTags)) return ScalarType::Str;
    const ScalarType type = resolvePlain(scalar.value);
    // Only an untagged plain scalar or an explicit !!null counts as Null; an empty value tagged
    // !!int becomes Str.
    return type == ScalarType::Null ? ScalarType::Str : type;
  }
  return scalar.plain ? resolvePlain(scalar.value) : ScalarType::Str;
}

// The kind is tested first because a mapping or sequence left with the default empty value and
// plain flag would otherwise resolve to Null.
bool isNull(const Node& node) { return node.isScalar() && scalarType(node) == ScalarType::Null; }

std::string shortTag(const Node& node) {
  // A written tag wins over the resolved type: "yes" tagged !!int is shown as "!!int", though
  // scalarType calls it Bool.
  if (!node.tag.empty()) {
    if (node.tag.starts_with(kTagPrefix)) return "!!" + node.tag.substr(kTagPrefix.size());
    return node.tag;
  }
  if (node.isMapping()) return "!!map";
  if (node.isSequence()) return "!!seq";
  switch (scalarType(node)) {
    case ScalarType::Null:
      return "!!null";
    case ScalarType::Bool:
      return "!!bool";
    case ScalarType::Int:
      return "!!int";
    case ScalarType::Float:
      return "!!float";
    case ScalarType::Timestamp:
      return "!!timestamp";
    case ScalarType::Str:
      break;
  }
  return "!!str";
}

std::optional<std::string> textValue(const Node& node) {
  if (!node.isScalar()) return std::nullopt;
  return isNull(node) ? std::string() : node.value;
}

std::optional<bool> boolValue(const Node& node) {
  if (!node.isScalar() || scalarType(node) != ScalarType::Bool) return std::nullopt;
  // The type is already Bool, so a word outside the true list must be in the false list.
  return isOneOf(std::string_view(node.value), kTrueWords);
}

std::optional<int64_t> int64Value(const Node& node) {
  if (!node.isScalar()) return std::nullopt;
  switch (scalarType(node)) {
    case ScalarType::Int: {
      std::optional<Integer> n = parseInteger(withoutUnderscores(node.value));
      // An unsigned value from 2^63 to 2^64-1 is typed Int yet gives nullopt here, since toInt64
      // refuses it.
      return n ? toInt64(*n) : std::nullopt;
    }
    case ScalarType::Float:
      return truncatedFloat(node.value);
    default:
      return std::nullopt;
  }
}

}  // namespace frontd::yaml
