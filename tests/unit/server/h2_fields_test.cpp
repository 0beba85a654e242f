// The field rules of HTTP/2 header blocks, and the blocks the server sends.
#include "server/h2_fields.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http/field_syntax.hpp"

namespace frontd::server {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Copies the block into strings by the stored lengths, not up to a NUL, so a stray NUL byte would
// show up in the comparison.
Fields sent(const H2HeaderBlock& block) {
  Fields fields;
  for (size_t i = 0; i < block.size(); ++i) {
    const nghttp2_nv& nv = block.data()[i];
    fields.emplace_back(std::string(reinterpret_cast<const char*>(nv.name), nv.namelen),
                        std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen));
  }
  return fields;
}

// Repeated names are added one by one and keep all their values. Callers hold the table in a local
// that outlives the block built from it, which matters if the block points into the table.
http::Header table(const Fields& fields) {
  http::Header header;
  for (const auto& [name, value] : fields) header.add(name, value);
  return header;
}

// A tab or blank is fine inside a value but not at either end, and bytes from 0x80 up are allowed.
// The s suffix keeps the NUL in "a\0b", where a plain literal would end at "a".
TEST(IsH2FieldValue, Table) {
  using namespace std::string_literals;
  const std::pair<std::string, bool> rows[] = {
      {"", true},         {"text/html; q=1", true},
      {"a\tb", true},     {"caf\xc3\xa9", true},
      {"\x80\xff", true}, {"a\0b"s, false},
      {"a\rb", false},    {"a\nb", false},
      {" a", false},      {"a ", false},
      {"\ta", false},     {"a\t", false},
      {"a\x01z", false},  {"a\x1fz", false},
      {"a\x7fz", false},
  };
  for (const auto& [value, valid] : rows) {
    SCOPED_TRACE(testing::PrintToString(value));
    EXPECT_EQ(isH2FieldValue(value), valid);
  }
}

// The check goes sixteen or eight bytes at a time: every byte at every place of values that
// fill a word or two, part of one and more than one, and pairs of bytes whose borrows could hide
// one another, against nghttp2's own check of the same rule.
TEST(IsH2FieldValue, AgreesWithNghttp2AtEveryPlace) {
  auto nghttp2Says = [](const std::string& v) {
    return nghttp2_check_header_value_rfc9113(reinterpret_cast<const uint8_t*>(v.data()),
                                              v.size()) != 0;
  };
  // 33 is two steps of sixteen and one byte more, so the lengths cover values shorter than a step,
  // exact fits and leftovers of every size.
  for (size_t length = 1; length <= 33; ++length) {
    for (size_t at = 0; at < length; ++at) {
      for (int byte = 0; byte < 256; ++byte) {
        std::string value(length, 'a');
        value[at] = static_cast<char>(byte);
        ASSERT_EQ(isH2FieldValue(value), nghttp2Says(value))
            << "length " << length << ", byte " << byte << " at " << at;
      }
    }
  }
  // The values on both sides of each limit: 0x1f and 0x20, then 0x7e, 0x7f and 0x80, along with
  // the tab at 0x09, the one control byte that is allowed.
  const unsigned char edges[] = {0x00, 0x01, 0x09, 0x1f, 0x20, 0x21, 0x7e, 0x7f, 0x80, 0xff};
  for (unsigned char first : edges) {
    for (unsigned char second : edges) {
      // The places run from 1 to 14 of 16 bytes and leave out both ends. There a tab or blank is
      // refused by the rule about ends, which would hide the result for the byte itself.
      for (size_t i = 1; i < 15; ++i) {
        // Always behind the first place. Both orders of a pair are still met, since the outer
        // loops go through first and second independently.
        for (size_t j = i + 1; j < 15; ++j) {
          std::string value(16, 'a');
          value[i] = static_cast<char>(first);
          value[j] = static_cast<char>(second);
          ASSERT_EQ(isH2FieldValue(value), nghttp2Says(value))
              << int(first) << " at " << i << ", " << int(second) << " at " << j;
        }
      }
    }
  }
}

// A refused field is dropped on its own and the rest of the reply still goes out. Content-Length
// is judged by its first value: "5", "5", "6" sends one 5, while "five", "5" sends none, as the
// later number does not step in. A 304 may carry it, but a 1xx or 204 may not.
TEST(H2HeaderBlock, LeavesOutWhatClientsRefuse) {
  using namespace std::string_literals;
  struct Row {
    const char* why;
    int status;
    Fields header;
    Fields block;  // after ":status"
  };
  const Row rows[] = {
      {"names go lower-case, each value a field",
       200,
       {{"X-Mixed-CASE", "a"}, {"Set-Cookie", "1"}, {"Set-Cookie", "2"}},
       {{"x-mixed-case", "a"}, {"set-cookie", "1"}, {"set-cookie", "2"}}},
      {"names that are no token",
       200,
       {{"", "e"}, {"Bad Name", "b"}, {":path", "/"}, {"X\xc3\xa9", "c"}, {"Ok", "1"}},
       {{"ok", "1"}}},
      {"values refused, other values of the name kept",
       200,
       {{"X-V", "a "},
        {"X-V", "\tb"},
        {"X-V", "c\r\nd"},
        {"X-V", "n\0"s},
        {"X-V", "ok"},
        {"X-V", "\x01"},
        {"X-V", ""}},
       {{"x-v", "ok"}, {"x-v", ""}}},
      {"connection-specific fields and te",
       200,
       {{"Connection", "close"},
        {"Keep-Alive", "5"},
        {"Proxy-Connection", "x"},
        {"Transfer-Encoding", "chunked"},
        {"Upgrade", "h2c"},
        {"Te", "trailers"},
        {"Trailer", "X-Sum"}},
       {{"trailer", "X-Sum"}}},
      {"content-length in a 1xx reply",
       103,
       {{"Link", "</s.css>"}, {"Content-Length", "9"}},
       {{"link", "</s.css>"}}},
      {"content-length in a 204 reply", 204, {{"Content-Length", "5"}}, {}},
      {"content-length in a 304 reply", 304, {{"Content-Length", "5"}}, {{"content-length", "5"}}},
      {"content-length: the first value alone",
       200,
       {{"Content-Length", "5"}, {"Content-Length", "5"}, {"Content-Length", "6"}},
       {{"content-length", "5"}}},
      {"content-length that is no number",
       200,
       {{"Content-Length", "five"}, {"Content-Length", "5"}},
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    http::Header header = table(row.header);
    H2HeaderBlock block(row.status, header);
    // The status must come first, since HTTP/2 requires pseudo-header fields to precede all
    // others. The comparison covers order as well as content.
    Fields expected = {{":status", std::to_string(row.status)}};
    expected.insert(expected.end(), row.block.begin(), row.block.end());
    EXPECT_EQ(sent(block), expected);
  }
}

// Names are lowered eight bytes at a time when they hold letters, digits and hyphens only:
// every byte at every place of names shorter than a word, filling one and longer, against the
// byte-wise rule (a token is sent lower-case, any other name is left out).
TEST(H2HeaderBlock, LowersEveryTokenNameAtEveryPlace) {
  for (size_t length = 1; length <= 17; ++length) {
    for (size_t at = 0; at < length; ++at) {
      for (int byte = 0; byte < 256; ++byte) {
        std::string name(length, 'X');
        // Mixes digits and hyphens in with the capitals, so that lowering a whole word must leave
        // them alone. Length 8 gives "7XX-XX7X".
        for (size_t i = 0; i < length; i += 3) name[i] = i % 2 ? '-' : '7';
        // Set after the pattern, so the tested byte replaces whatever the pattern put in its
        // place.
        name[at] = static_cast<char>(byte);
        const bool token = http::isFieldName(name);
        std::string lower = name;
        // Only A to Z move, by 32. Neighbours such as '@' and '[' and all bytes above 0x7F must
        // stay as they are.
        for (char& c : lower) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
        http::Header header = table({{name, "v"}});
        H2HeaderBlock block(200, header);
        Fields expected = {{":status", "200"}};
        if (token) expected.emplace_back(lower, "v");
        ASSERT_EQ(sent(block), expected)
            << "length " << length << ", byte " << byte << " at " << at;
      }
    }
  }
}

TEST(H2HeaderBlock, TrailerCarriesNoControlFields) {
  http::Header trailer = table({{"X-Checksum", "abc"},
                                {"Content-Length", "99"},
                                {"Host", "evil.example"},
                                {"Transfer-Encoding", "chunked"},
                                {"Te", "trailers"},
                                {"Authorization", "Basic x"},
                                {"X-Bad", "a\nb"}});
  // Status 0 builds a trailer block, which has no ":status" field. X-Bad is dropped for the line
  // feed in its value, the other missing fields for their names.
  H2HeaderBlock block(0, trailer);
  EXPECT_EQ(sent(block), (Fields{{"x-checksum", "abc"}}));
}

// Tells the length that is really sent: a value left out of the block, like " 5" or "-1", counts
// as no length and gives -1, just like a missing field.
TEST(H2HeaderBlock, ContentLengthItCarries) {
  const std::pair<Fields, int64_t> rows[] = {
      {{}, -1},
      {{{"Content-Length", "0"}}, 0},
      {{{"Content-Length", "1234"}}, 1234},
      {{{"Content-Length", "-1"}}, -1},
      {{{"Content-Length", " 5"}}, -1},
  };
  for (const auto& [fields, length] : rows) {
    SCOPED_TRACE(fields.empty() ? "none" : fields[0].second);
    http::Header header = table(fields);
    EXPECT_EQ(H2HeaderBlock(200, header).contentLength(), length);
  }
}

// Eighteen digits are accepted and nineteen refused, although 1000000000000000000 would still fit
// in int64_t. With this bound no accepted text can overflow. Signs and blanks are refused even
// where the number would be plain, as in "-0".
TEST(ParseContentLength, Table) {
  const std::pair<const char*, int64_t> rows[] = {
      {"0", 0},   {"42", 42}, {"999999999999999999", 999999999999999999},
      {"", -1},   {"-0", -1}, {"+1", -1},
      {"1x", -1}, {"1 ", -1}, {"1000000000000000000", -1},
  };
  for (const auto& [text, n] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseContentLength(text), n);
  }
}

TEST(H2HeaderBlock, ListSizeCountsWhatIsSent) {
  http::Header header = table({{"X-A", "12345"}, {"Connection", "close"}, {"X-B", ""}});
  // Connection is left out of the block and must not be counted either. The sum is 42 + 40 + 35 =
  // 117.
  H2HeaderBlock block(200, header);
  // ":status" 200, "x-a" 12345, "x-b" empty; RFC 9113 section 6.5.2 adds 32 to each.
  EXPECT_EQ(block.listSize(), (7 + 3 + 32) + (3 + 5 + 32) + (3 + 0 + 32));
}

// UINT32_MAX is treated apart: it gives 64 KiB, less than the 256 KiB that a client gets by asking
// for it. Other values are taken as announced, up to kMaxHeaderListSize, which caps the 16 MiB of
// the last line.
TEST(SendableListSize, WhatTheClientAnnouncedWithinTheServersBound) {
  EXPECT_EQ(sendableListSize(UINT32_MAX), 64u * 1024);
  EXPECT_EQ(sendableListSize(4096), 4096u);
  EXPECT_EQ(sendableListSize(256 * 1024), 256u * 1024);
  EXPECT_EQ(sendableListSize(16 << 20), kMaxHeaderListSize);
}

}  // namespace
}  // namespace frontd::server
