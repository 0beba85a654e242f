// Scalar resolution and the typed values that decoders take from scalars.
#include "yaml/scalar.hpp"

#include <gtest/gtest.h>

#include <string>

namespace frontd::yaml {
namespace {

// The root node of text, which must parse.
class Parsed {
 public:
  explicit Parsed(const std::string& text) : result_(parseDocument(text)) {}
  // Gives the parsed root, or empty_ when parsing fails or the document has no root. A parse
  // failure is recorded without ending the test, so the remaining rows still run; a null root
  // alone records nothing. The reference may point into this object, so keep the Parsed alive
  // while using it.
  const Node& root() {
    EXPECT_TRUE(result_.ok()) << (result_.ok() ? "" : result_.error().text());
    return result_.ok() && result_->root() != nullptr ? *result_->root() : empty_;
  }

 private:
  Result<Document> result_;
  Node empty_;
};

TEST(Scalar, TypesAndTags) {
  struct Row {
    const char* input;
    const char* tag;
  };
  // Near misses sit beside accepted forms. Quotes force !!str unless an explicit tag says
  // otherwise. 18446744073709551615 is 2^64-1 and still !!int, while one more, or a leading plus,
  // gives !!float. 0700 is octal, but 0800 has a digit octal lacks and falls to !!float. A date
  // must exist in the calendar, and a time after T needs a zone where one after a space does not.
  const Row rows[] = {
      {"~", "!!null"},
      {"null", "!!null"},
      {"Null", "!!null"},
      {"NULL", "!!null"},
      {"nULL", "!!str"},
      {"''", "!!str"},
      {"y", "!!bool"},
      {"Yes", "!!bool"},
      {"OFF", "!!bool"},
      {"oN", "!!str"},
      {"'true'", "!!str"},
      {"\"no\"", "!!str"},
      {"8080", "!!int"},
      {"-0x1F", "!!int"},
      {"0o17", "!!int"},
      {"0b101", "!!int"},
      {"1_000", "!!int"},
      {"0700", "!!int"},
      {"0X1F", "!!str"},
      {"0x", "!!str"},
      {"'8080'", "!!str"},
      {"18446744073709551615", "!!int"},
      {"+18446744073709551615", "!!float"},
      {"18446744073709551616", "!!float"},
      {"0800", "!!float"},
      {"8080.9", "!!float"},
      {".5", "!!float"},
      {"-1e3", "!!float"},
      {"1.", "!!float"},
      {".inf", "!!float"},
      {"-.Inf", "!!float"},
      {".NaN", "!!float"},
      {"1e400", "!!str"},
      {"1e", "!!str"},
      {"2024-01-31", "!!timestamp"},
      {"2024-1-5", "!!timestamp"},
      {"2024-02-30", "!!str"},
      {"2023-02-29", "!!str"},
      {"2024-02-29", "!!timestamp"},
      {"2024-01-31T10:20:30Z", "!!timestamp"},
      {"2024-01-31t1:2:3.5+01:00", "!!timestamp"},
      {"2024-01-31 10:20:30", "!!timestamp"},
      {"2024-01-31T10:20:30", "!!str"},
      {"2024-01-31 25:00:00", "!!str"},
      {"1-2", "!!str"},
      {"abc", "!!str"},
      {"|\n  8080\n", "!!str"},
      {"!!str 8080", "!!str"},
      {"!!int '8080'", "!!int"},
      {"!custom 8080", "!custom"},
      {"{a: 1}", "!!map"},
      {"[1]", "!!seq"},
      {"!!map {}", "!!map"},
  };
  for (const Row& row : rows) {
    // Names the input in a failure message, since all rows share one assertion.
    SCOPED_TRACE(row.input);
    Parsed parsed(row.input);
    EXPECT_EQ(shortTag(parsed.root()), row.tag);
  }
}

TEST(Scalar, Int64Values) {
  struct Row {
    const char* input;
    // nullopt means no int64 can be taken, which differs from a real 0 such as the one ".5" gives.
    std::optional<int64_t> want;
  };
  // Floats are cut toward zero, so -8080.9 gives -8080. 0700 is 7*64 = 448, yet 0800 arrives as a
  // float and gives 800. 9.2e18 lies below 2^63, about 9.223e18, and fits; 9.3e18 does not.
  const Row rows[] = {
      {"8080", 8080},
      {"+8080", 8080},
      {"-42", -42},
      {"0x1F90", 8080},
      {"-0x10", -16},
      {"0o17", 15},
      {"0700", 448},
      {"0b1_0000", 16},
      {"1_0_0", 100},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"8080.9", 8080},
      {"-8080.9", -8080},
      {"0800", 800},
      {"-0800", -800},
      {"1e3", 1000},
      {".5", 0},
      {"9.2e18", 9200000000000000000},
      {"9.3e18", std::nullopt},
      {"-9.3e18", std::nullopt},
      {".inf", std::nullopt},
      {".nan", std::nullopt},
      {"'8080'", std::nullopt},
      {"yes", std::nullopt},
      {"2024-01-31", std::nullopt},
      {"~", std::nullopt},
      {"!!int '0x10'", 16},
      {"!!int abc", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    Parsed parsed(row.input);
    EXPECT_EQ(int64Value(parsed.root()), row.want);
  }
}

TEST(Scalar, BoolAndTextValues) {
  struct Row {
    const char* input;
    std::optional<bool> boolean;
    std::optional<std::string> text;
  };
  // A null has the text "" rather than nullopt, which is kept for mappings and sequences. Plain
  // scalars keep their spelling, so 8080.0 is not shortened.
  const Row rows[] = {
      {"yes", true, "yes"},
      {"ON", true, "ON"},
      {"N", false, "N"},
      {"False", false, "False"},
      {"'true'", std::nullopt, "true"},
      {"1", std::nullopt, "1"},
      {"~", std::nullopt, ""},
      {"''", std::nullopt, ""},
      {"'~'", std::nullopt, "~"},
      {"\"a\\x41\"", std::nullopt, "aA"},
      {"8080.0", std::nullopt, "8080.0"},
      {"{a: 1}", std::nullopt, std::nullopt},
      {"[yes]", std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    Parsed parsed(row.input);
    // Comparing optionals also checks presence, so false and nullopt do not match.
    EXPECT_EQ(boolValue(parsed.root()), row.boolean);
    EXPECT_EQ(textValue(parsed.root()), row.text);
  }
}

}  // namespace
}  // namespace frontd::yaml
