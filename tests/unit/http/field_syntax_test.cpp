// Field syntax: names, trimming, lists, transfer codings and what a trailer may carry.
#include "http/field_syntax.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace frontd::http {
namespace {

// Pins down how header field text is read: folding case, accepting names, cutting lists into
// elements, and judging transfer codings and trailer names. The table-driven tests put the row at
// hand into the failure trace. Two helpers carry state: nextListElement shortens the view it is
// handed until the list is used up, and a TransferCodings object gathers values through add before
// its framing and count are read.
TEST(EqualFold, ComparesAsciiLettersOnly) {
  EXPECT_TRUE(equalFold("Keep-Alive", "keep-alive"));
  EXPECT_FALSE(equalFold("keep-alive", "keep-alive "));
  EXPECT_FALSE(equalFold("[", "{"));  // 0x5B and 0x7B differ by the case bit but are no letters
}

// Every pair of byte values at the first, a middle and the last place of texts of each length
// that takes another path through the word-wise comparison (gathered, half words, whole words
// with an overlapping last one), against a comparison byte by byte.
TEST(EqualFold, AgreesWithBytewiseComparisonAtEveryLength) {
  // Takes an unsigned char so that bytes from 0x80 up stay 128 to 255 and pass through unchanged,
  // whatever the sign of char.
  auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
  for (size_t length = 1; length <= 17; ++length) {
    for (size_t at : {size_t{0}, length / 2, length - 1}) {
      // The filler differs in case everywhere, so it must fold to equal and the result hangs on
      // the one pair of bytes at this place.
      std::string a(length, 'k'), b(length, 'K');
      int wrong = 0;
      for (int x = 0; x < 256; ++x) {
        for (int y = 0; y < 256; ++y) {
          a[at] = static_cast<char>(x);
          b[at] = static_cast<char>(y);
          // Adds one per disagreement: 'A' and 'a' both lower to 97 and must match, while 'A' and
          // 'b' must not.
          wrong += equalFold(a, b) != (lower(x) == lower(y));
        }
      }
      EXPECT_EQ(wrong, 0) << "length " << length << ", byte " << at;
    }
  }
}

// The names are std::string because of the last row: as a C string it would end at the NUL and
// leave "X", a valid name.
TEST(IsFieldName, TokensOnly) {
  struct Row {
    std::string name;
    bool want;
  } rows[] = {
      {"X-A", true},
      {"x_y.z~!", true},
      {"", false},
      {"X-A ", false},
      {" X-A", false},
      {"X A", false},
      {"X\tA", false},
      {"X:A", false},
      {"X\"A", false},
      {"\xC3\xA9", false},
      {std::string("X\0A", 3), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(isFieldName(row.name), row.want);
  }
}

TEST(TrimBlanks, BlanksAndTabsAtBothEnds) {
  EXPECT_EQ(trimBlanks(" \t1 \t"), "1");
  EXPECT_EQ(trimBlanks("a b"), "a b");
  EXPECT_EQ(trimBlanks(" \t "), "");
  EXPECT_EQ(trimBlanks("\r1\n"), "\r1\n");  // line breaks are no whitespace of a value
}

TEST(NextListElement, EveryElementTrimmedEmptyOnesIncluded) {
  std::string_view list = " a ,b,, c\t";
  std::vector<std::string_view> got;
  std::string_view element;
  while (nextListElement(list, element)) got.push_back(element);
  EXPECT_EQ(got, (std::vector<std::string_view>{"a", "b", "", "c"}));

  // An empty text still holds one empty element, so the first call succeeds and only the second
  // reports the end. A loop over "" therefore runs once.
  std::string_view empty = "";
  ASSERT_TRUE(nextListElement(empty, element));
  EXPECT_EQ(element, "");
  EXPECT_FALSE(nextListElement(empty, element));
}

// The third argument replaces the set of bytes trimmed. The element " \r " keeps its "\r" when
// only blanks and tabs go, and becomes empty, yet is still returned, once line breaks go too.
TEST(NextListElement, TrimsTheBytesItIsGiven) {
  const struct {
    const char* trimmed;
    std::vector<std::string_view> want;
  } rows[] = {
      {" \t", {"X-A\r\n", "", "\r", "close\n"}},
      {" \t\r\n", {"X-A", "", "", "close"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(std::string(row.trimmed)));
    std::string_view list = " \tX-A\r\n,, \r , close\n";
    std::vector<std::string_view> got;
    std::string_view element;
    while (nextListElement(list, element, row.trimmed)) got.push_back(element);
    EXPECT_EQ(got, row.want);
  }
}

// A token must equal a whole trimmed element, in any case. In the last row value and token are the
// same bytes, but bytes outside ASCII form no token, so nothing matches.
TEST(HasToken, Table) {
  struct Row {
    const char* value;
    const char* token;
    bool want;
  } rows[] = {
      {"close", "close", true},
      {"Keep-Alive, CLOSE", "close", true},
      {" \tupgrade\t ", "upgrade", true},
      {"keep-alive,upgrade", "upgrade", true},
      {"closed", "close", false},
      {"clo se", "close", false},
      {"", "close", false},
      {",,", "close", false},
      {"trailers, deflate", "trailers", true},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    EXPECT_EQ(hasToken(row.value, row.token), row.want);
  }
}

// Chunked must come last and only once, whether the codings share a value or are spread over
// several. Empty elements are not counted: ",chunked," gives 1. A field that names no coding at
// all is Malformed with count 0, not NotChunked.
TEST(TransferCodings, FramingOfTheListedCodings) {
  struct Row {
    std::vector<std::string> values;
    TransferFraming want;
    int count;
  } rows[] = {
      {{"chunked"}, TransferFraming::Chunked, 1},
      {{"CHUNKED"}, TransferFraming::Chunked, 1},
      {{"chunked\t"}, TransferFraming::Chunked, 1},
      {{" chunked "}, TransferFraming::Chunked, 1},
      {{"gzip, chunked"}, TransferFraming::Chunked, 2},
      {{"gzip", "chunked"}, TransferFraming::Chunked, 2},
      {{",chunked,"}, TransferFraming::Chunked, 1},
      {{"gzip"}, TransferFraming::NotChunked, 1},
      {{"identity"}, TransferFraming::NotChunked, 1},
      {{"xchunked"}, TransferFraming::NotChunked, 1},
      {{"chunked, gzip"}, TransferFraming::Malformed, 2},
      {{"chunked", "gzip"}, TransferFraming::Malformed, 2},
      {{"chunked, chunked"}, TransferFraming::Malformed, 2},
      {{"chunked", "chunked"}, TransferFraming::Malformed, 2},
      {{""}, TransferFraming::Malformed, 0},
      {{" , "}, TransferFraming::Malformed, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.values));
    TransferCodings codings;
    for (const std::string& value : row.values) codings.add(value);
    EXPECT_EQ(codings.framing(), row.want);
    EXPECT_EQ(codings.count(), row.count);
  }
}

// Names are refused by a list that ignores case, and others pass: Content-MD5 is allowed although
// Content-Type is not.
TEST(AllowedInTrailer, FramingRoutingAndAuthenticationAreNot) {
  for (const char* name : {"content-length", "Transfer-Encoding", "HOST", "Authorization",
                           "Trailer", "Content-Type", "Set-Cookie", "Te"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(allowedInTrailer(name));
  }
  for (const char* name : {"X-Checksum", "Server-Timing", "Grpc-Status", "Content-MD5"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(allowedInTrailer(name));
  }
}

}  // namespace
}  // namespace frontd::http
