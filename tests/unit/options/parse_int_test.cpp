// The integer syntax of option values.
#include "options/parse_int.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace frontd::options {
namespace {

// The limits come from numeric_limits because -9223372036854775808 cannot be written as one
// literal: the minus applies to 9223372036854775808, which is already one too large for int64_t.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// One word and the full result expected for it. The loop compares value on refused words too, so a
// row with ParseError or OutOfRange also requires that the result carries 0 and no partly read
// number.
struct Row {
  std::string word;
  IntSyntax outcome;
  int64_t value;
};

// The spellings of 8080 check each base against the same number: 0x1F90 is 4096 + 3840 + 144, and
// 017620 is 4096 + 3584 + 384 + 16. A bare leading zero means octal, so 0700 is 7 * 64 = 448 and
// 08 is an error. The two long words ending in x pin the order of checks. 99999999999999999999 no
// longer fits in 64 unsigned bits, so its overflow is met before the x. 9223372036854775808 is
// only one above kMax and still fits unsigned, so the x is met first and the word is a ParseError.
TEST(ParseInt64, Table) {
  // clang-format off
  const Row rows[] = {
      // Decimal, with sign.
      {"0",                      IntSyntax::Ok,         0},
      {"-0",                     IntSyntax::Ok,         0},
      {"8080",                   IntSyntax::Ok,         8080},
      {"+8080",                  IntSyntax::Ok,         8080},
      {"-8080",                  IntSyntax::Ok,         -8080},
      {"56112",                  IntSyntax::Ok,         56112},
      // Base prefixes, in either letter case.
      {"0x1F90",                 IntSyntax::Ok,         8080},
      {"0X1f90",                 IntSyntax::Ok,         8080},
      {"-0x1f90",                IntSyntax::Ok,         -8080},
      {"0o17620",                IntSyntax::Ok,         8080},
      {"0O17620",                IntSyntax::Ok,         8080},
      {"017620",                 IntSyntax::Ok,         8080},
      {"0700",                   IntSyntax::Ok,         448},
      {"00",                     IntSyntax::Ok,         0},
      {"0b1111110010000",        IntSyntax::Ok,         8080},
      {"0B11",                   IntSyntax::Ok,         3},
      // Underscores between digits, or between the prefix and a digit.
      {"8_080",                  IntSyntax::Ok,         8080},
      {"1_0_0",                  IntSyntax::Ok,         100},
      {"-1_000",                 IntSyntax::Ok,         -1000},
      {"0x_1F90",                IntSyntax::Ok,         8080},
      {"0x1F_90",                IntSyntax::Ok,         8080},
      {"0_700",                  IntSyntax::Ok,         448},
      {"0b_1_1",                 IntSyntax::Ok,         3},
      // The limits.
      {"9223372036854775807",    IntSyntax::Ok,         kMax},
      {"-9223372036854775808",   IntSyntax::Ok,         kMin},
      {"0x7fffffffffffffff",     IntSyntax::Ok,         kMax},
      {"-0x8000000000000000",    IntSyntax::Ok,         kMin},
      {"9223372036854775808",    IntSyntax::OutOfRange, 0},
      {"-9223372036854775809",   IntSyntax::OutOfRange, 0},
      {"0x8000000000000000",     IntSyntax::OutOfRange, 0},
      {"18446744073709551615",   IntSyntax::OutOfRange, 0},
      {"18446744073709551616",   IntSyntax::OutOfRange, 0},
      {"99999999999999999999",   IntSyntax::OutOfRange, 0},
      {"0x10000000000000000",    IntSyntax::OutOfRange, 0},
      // Overflow is reported at the digit where it happens, before a later bad character.
      {"99999999999999999999x",  IntSyntax::OutOfRange, 0},
      {"9223372036854775808x",   IntSyntax::ParseError, 0},
      // Not integers.
      {"",                       IntSyntax::ParseError, 0},
      {"+",                      IntSyntax::ParseError, 0},
      {"-",                      IntSyntax::ParseError, 0},
      {"abc",                    IntSyntax::ParseError, 0},
      {"+-1",                    IntSyntax::ParseError, 0},
      {"--1",                    IntSyntax::ParseError, 0},
      {" 1",                     IntSyntax::ParseError, 0},
      {"1 ",                     IntSyntax::ParseError, 0},
      {"1.0",                    IntSyntax::ParseError, 0},
      {"1e3",                    IntSyntax::ParseError, 0},
      {"08",                     IntSyntax::ParseError, 0},
      {"0x",                     IntSyntax::ParseError, 0},
      {"0o",                     IntSyntax::ParseError, 0},
      {"0b",                     IntSyntax::ParseError, 0},
      {"0x1g",                   IntSyntax::ParseError, 0},
      {"0b2",                    IntSyntax::ParseError, 0},
      {"0o8",                    IntSyntax::ParseError, 0},
      {"1f",                     IntSyntax::ParseError, 0},
      {"\xd9\xa3",               IntSyntax::ParseError, 0},
      // Underscores elsewhere.
      {"_1",                     IntSyntax::ParseError, 0},
      {"-_1",                    IntSyntax::ParseError, 0},
      {"1_",                     IntSyntax::ParseError, 0},
      {"1__0",                   IntSyntax::ParseError, 0},
      {"_",                      IntSyntax::ParseError, 0},
      {"0x_",                    IntSyntax::ParseError, 0},
      {"0x1_",                   IntSyntax::ParseError, 0},
      {"0_",                     IntSyntax::ParseError, 0},
  };
  // clang-format on
  for (const Row& row : rows) {
    // The quotes make the empty word and words with a blank at either end recognisable in a
    // failure message.
    SCOPED_TRACE("word \"" + row.word + "\"");
    // The word is handed over untrimmed, which is what the rows " 1" and "1 " depend on: blanks
    // have to be refused by the parser itself.
    ParsedInt got = parseInt64(row.word);
    // EXPECT instead of ASSERT lets the remaining rows run after a mismatch, so one run shows
    // every word that a change to the syntax affects.
    EXPECT_EQ(got.outcome, row.outcome);
    // For "-0x8000000000000000" this is kMin, although the same digits without the sign are out of
    // range. The negative side reaches one further than the positive side, so the range check has
    // to take the sign into account.
    EXPECT_EQ(got.value, row.value);
  }
}

}  // namespace
}  // namespace frontd::options
