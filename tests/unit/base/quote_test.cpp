// The double-quoted form of a text.
#include "base/quote.hpp"

#include <gtest/gtest.h>

#include <string>

namespace frontd {
namespace {

struct Row {
  std::string text;
  std::string quoted;
};

TEST(Quote, Table) {
  // clang-format off
  const Row rows[] = {
      // Printable ASCII passes, quotes and backslashes are escaped, apostrophes are not.
      {"",                        R"("")"},
      {"/dev/null",               R"("/dev/null")"},
      {"abc 123 ~!@#$%^&*()",     R"q("abc 123 ~!@#$%^&*()")q"},
      {"it's",                    R"("it's")"},
      {"a\"b",                    R"("a\"b")"},
      {"a\\b",                    R"("a\\b")"},
      {"\"\\\"",                  R"("\"\\\"")"},
      // Control characters: the short escapes, else \xNN.
      {"\a\b\f\n\r\t\v",          R"("\a\b\f\n\r\t\v")"},
      {std::string("\0", 1),      R"("\x00")"},
      {"\x01\x1b\x1f",            R"("\x01\x1b\x1f")"},
      {"\x7f",                    R"("\x7f")"},
      // Valid printable UTF-8 passes unchanged.
      {"caf\xc3\xa9",             "\"caf\xc3\xa9\""},
      {"\xe2\x82\xac",            "\"\xe2\x82\xac\""},
      {"\xf0\x9f\x98\x80",        "\"\xf0\x9f\x98\x80\""},
      // Bytes that are not valid UTF-8, one escape each: stray, truncated, overlong, surrogate,
      // beyond U+10FFFF.
      {"\xff",                    R"("\xff")"},
      {"a\x80z",                  R"("a\x80z")"},
      {"\xc3",                    R"("\xc3")"},
      {"\xe2\x82",                R"("\xe2\x82")"},
      {"\xc0\x80",                R"("\xc0\x80")"},
      {"\xed\xa0\x80",            R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80",        R"("\xf4\x90\x80\x80")"},
      // Code points that do not print.
      {"\xc2\x85",                R"("\u0085")"},
      {"\xc2\xad",                R"("\u00ad")"},
      {"\xe2\x80\x8b",            R"("\u200b")"},
      {"\xe2\x80\xa8",            R"("\u2028")"},
      {"\xef\xbb\xbf",            R"("\ufeff")"},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.quoted);
    EXPECT_EQ(quote(row.text), row.quoted);
  }
}

}  // namespace
}  // namespace frontd
