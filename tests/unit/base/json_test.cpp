// JSON string literals of hostile texts.
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "base/utf8.hpp"

namespace frontd {
namespace {

std::string json(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

TEST(AppendJsonString, Table) {
  const struct {
    std::string text;
    std::string literal;
  } rows[] = {
      // clang-format off
      {"",                        R"("")"},
      {"/a?b=c&d",                R"("/a?b=c&d")"},
      {"say \"hi\"",              R"("say \"hi\"")"},
      {"C:\\x\\",                 R"("C:\\x\\")"},
      // A forged second line or field stays inside the literal.
      {"a\r\n{\"x\":1}",          R"("a\r\n{\"x\":1}")"},
      {"\t\b\f",                  R"("\t\b\f")"},
      {std::string("\0\x01\x1b\x1f\x7f", 5), R"("\u0000\u0001\u001b\u001f\u007f")"},
      // Valid printable UTF-8 passes; C1 controls, separators and format characters do not.
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xc2\x85\xc2\x9b",        R"("\u0085\u009b")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xef\xbb\xbf",            R"("\ufeff")"},
      // Each byte that is not valid UTF-8: stray, truncated, overlong, surrogate, too high.
      {"a\x80z",                  R"("a\ufffdz")"},
      {"\xff\xfe",                R"("\ufffd\ufffd")"},
      {"\xe2\x82",                R"("\ufffd\ufffd")"},
      {"\xc0\xaf",                R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80",            R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80",        R"("\ufffd\ufffd\ufffd\ufffd")"},
      // clang-format on
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.literal);
    EXPECT_EQ(json(row.text), row.literal);
  }
}

TEST(AppendJsonString, AppendsToWhatIsThere) {
  std::string out = "{\"k\":";
  appendJsonString(out, "v");
  EXPECT_EQ(out, R"({"k":"v")");
}

// Whatever the bytes, the literal is one line of valid UTF-8 whose only unescaped quotes are
// its own two, so a reader that splits lines and parses JSON gets exactly one string back.
TEST(AppendJsonString, RandomBytesNeverBreakTheLiteral) {
  std::mt19937 random(17);
  for (int round = 0; round < 2000; ++round) {
    std::string text(random() % 24, '\0');
    for (char& c : text) c = static_cast<char>(random());
    const std::string literal = json(text);
    SCOPED_TRACE(literal);
    ASSERT_GE(literal.size(), 2u);
    ASSERT_EQ(literal.front(), '"');
    ASSERT_EQ(literal.back(), '"');
    bool escaped = false;
    for (size_t i = 1; i + 1 < literal.size();) {
      uint32_t cp = 0;
      const size_t len = utf8::decodeUtf8(literal, i, cp);
      ASSERT_NE(len, 0u) << "invalid UTF-8 at " << i;
      ASSERT_TRUE(cp >= 0x20 && !(cp >= 0x7F && cp < 0xA0) && cp != 0x2028 && cp != 0x2029)
          << "raw control character or line separator at " << i;
      if (!escaped) {
        ASSERT_NE(cp, static_cast<uint32_t>('"')) << "unescaped quote at " << i;
      }
      escaped = !escaped && cp == '\\';
      i += len;
    }
    ASSERT_FALSE(escaped) << "the closing quote is escaped";
  }
}

}  // namespace
}  // namespace frontd
