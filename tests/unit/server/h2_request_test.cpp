// HTTP/2 request header blocks into request records.
#include "server/h2_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace frontd::server {
namespace {

// Feeds hand-written header fields to readH2RequestHead and readH2Trailer and checks the verdict
// along with the request or trailer they fill. Many cases start from kGet, a complete GET block,
// and either append fields through with() or change a copy by index, so the order here matters:
// index 0 is the method and index 3 the path. The tables of malformed input spoil one thing per
// row, which ties each refusal to its cause. A separate test covers H2FieldBlock, the growing
// store for such fields.
const std::vector<H2Field> kGet = {{":method", "GET"},
                                   {":scheme", "https"},
                                   {":authority", "api.example.com"},
                                   {":path", "/a?q=1"}};

// Both lists come by value, so kGet stays unchanged for the next case. The extra fields go behind
// the existing ones, which makes an added ":path" a repeat of the one already there.
std::vector<H2Field> with(std::vector<H2Field> fields, std::vector<H2Field> more) {
  fields.insert(fields.end(), more.begin(), more.end());
  return fields;
}

// The block's buffer grows several times over (and a field may be larger than the buffer
// doubled): every field still reads as it was added, and a block cleared and reused holds only
// what came after.
TEST(H2FieldBlock, FieldsSurviveTheBufferGrowing) {
  H2FieldBlock block;
  std::vector<std::pair<std::string, std::string>> added;
  // Values are 3000 bytes long at i = 0, 7, 14 and so on, and 20 bytes otherwise: 29 long and 171
  // short ones, 90420 bytes in all before the names are counted.
  for (int i = 0; i < 200; ++i) {
    added.emplace_back("x-field-" + std::to_string(i),
                       std::string(i % 7 == 0 ? 3000 : 20, 'a' + i % 26));
    // The strings passed here may move when added reallocates in a later round, so the comparison
    // below also needs the block to keep bytes of its own.
    block.add(added.back().first, added.back().second);
  }
  // An empty name with an empty value adds no bytes, yet it must still count as a field: 201 are
  // expected.
  block.add("", "");
  added.emplace_back("", "");
  ASSERT_EQ(block.fields().size(), added.size());
  // The comparison waits until everything is added, so that early fields are read after the later
  // growth and not just before it.
  for (size_t i = 0; i < added.size(); ++i) {
    EXPECT_EQ(block.fields()[i].first, added[i].first);
    EXPECT_EQ(block.fields()[i].second, added[i].second);
  }
  block.clear();
  EXPECT_TRUE(block.empty());
  block.add(":method", "GET");
  ASSERT_EQ(block.fields().size(), 1u);
  EXPECT_EQ(block.fields()[0], H2Field(":method", "GET"));
}

TEST(ReadH2RequestHead, FillsTheRequest) {
  http::Request r;
  // The two cookie fields stand apart, with "x-trace" between them, so joining them with "; "
  // cannot depend on their being neighbours.
  auto fields = with(kGet, {{"host", "other"},
                            {"cookie", "a=1"},
                            {"x-trace", "7"},
                            {"cookie", "b=2"},
                            {"te", "Trailers"},
                            {"content-length", "5"}});
  // The stream is still open (endStream is false), which "content-length: 5" needs: the same field
  // on an ended stream is malformed.
  ASSERT_EQ(readH2RequestHead(fields, false, r), H2RequestHead::Valid);
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.host, "api.example.com");  // ":authority" wins over "host"
  EXPECT_EQ(r.url.scheme, "");           // origin form: no scheme
  EXPECT_EQ(r.url.path, "/a");
  EXPECT_EQ(r.url.rawQuery, "q=1");
  EXPECT_EQ(r.protoMajor, 2);
  EXPECT_EQ(r.contentLength, 5);
  // The host lives in r.host alone. The "host" field is taken out of the header even though its
  // value lost to ":authority".
  EXPECT_FALSE(r.header.has("Host"));
  EXPECT_EQ(r.header.get("Cookie"), "a=1; b=2");
  EXPECT_EQ(r.header.get("X-Trace"), "7");
  EXPECT_EQ(r.header.get("Te"), "Trailers");  // RFC 9113 section 8.2.2: compared without case
}

// The host is the ":authority" value if that is not empty, else the first "host" field, else
// empty. A second "host" is ignored rather than refused, and a request with neither field is still
// valid.
TEST(ReadH2RequestHead, HostValue) {
  struct Row {
    std::vector<H2Field> fields;
    std::string host;
  };
  const Row rows[] = {
      {{{":method", "GET"},
        {":scheme", "https"},
        {":path", "/"},
        {"host", "h.example:1"},
        {"host", "second"}},
       "h.example:1"},
      {{{":method", "GET"},
        {":scheme", "https"},
        {":authority", ""},
        {":path", "/"},
        {"host", "from-host"}},
       "from-host"},
      // No character check: what the client sent is what routing sees.
      {{{":method", "GET"},
        {":scheme", "https"},
        {":authority", "A_B!.Example.COM."},
        {":path", "/"}},
       "A_B!.Example.COM."},
      {{{":method", "GET"}, {":scheme", "https"}, {":path", "/"}}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host);
    http::Request r;
    ASSERT_EQ(readH2RequestHead(row.fields, true, r), H2RequestHead::Valid);
    EXPECT_EQ(r.host, row.host);
  }
}

TEST(ReadH2RequestHead, AbsolutePathAndAsterisk) {
  http::Request r;
  auto absolute = kGet;
  // The upper-case scheme must come out as "https", and the path must lose scheme and host. Unlike
  // the origin form, an absolute ":path" does fill url.scheme.
  absolute[3].second = "HTTPS://api.example.com/x";
  ASSERT_EQ(readH2RequestHead(absolute, true, r), H2RequestHead::Valid);
  EXPECT_EQ(r.url.scheme, "https");
  EXPECT_EQ(r.url.path, "/x");

  auto options = kGet;
  // "*" is accepted for OPTIONS only, and with a verdict of its own, so a caller that tests for
  // Valid alone does not take it for an ordinary request. The same path with GET is malformed.
  options[0].second = "OPTIONS";
  options[3].second = "*";
  http::Request o;
  EXPECT_EQ(readH2RequestHead(options, true, o), H2RequestHead::AsteriskOptions);
  auto getStar = kGet;
  getStar[3].second = "*";
  http::Request g;
  EXPECT_EQ(readH2RequestHead(getStar, true, g), H2RequestHead::Malformed);
}

// CONNECT carries just a method and an authority, and the authority goes into url.host with its
// port. With no "content-length" field the length is -1, which keeps "not stated" apart from a
// stated 0.
TEST(ReadH2RequestHead, Connect) {
  http::Request r;
  ASSERT_EQ(readH2RequestHead(
                std::vector<H2Field>{{":method", "CONNECT"}, {":authority", "db.internal:5432"}},
                false, r),
            H2RequestHead::Valid);
  EXPECT_EQ(r.url.host, "db.internal:5432");
  EXPECT_EQ(r.contentLength, -1);
}

TEST(ReadH2RequestHead, Malformed) {
  struct Row {
    const char* why;
    std::vector<H2Field> fields;
    // False by default, so a body may still follow. One row sets it to true: five bytes are
    // announced on a stream that has already ended.
    bool endStream = false;
  };
  // Several rows have no ":authority". HostValue shows that such a block is accepted, so that is
  // not what gets them refused.
  const Row rows[] = {
      {"no :method", {{":scheme", "https"}, {":path", "/"}}},
      {"no :scheme", {{":method", "GET"}, {":path", "/"}}},
      {"no :path", {{":method", "GET"}, {":scheme", "https"}}},
      {"empty :path", {{":method", "GET"}, {":scheme", "https"}, {":path", ""}}},
      {"unknown pseudo", with(kGet, {{":protocol", "websocket"}})},
      {"repeated pseudo", with(kGet, {{":path", "/b"}})},
      {"pseudo after regular",
       {{":method", "GET"}, {"x", "1"}, {":scheme", "https"}, {":path", "/"}}},
      {"CONNECT with :path", {{":method", "CONNECT"}, {":authority", "h:1"}, {":path", "/"}}},
      {"CONNECT without :authority", {{":method", "CONNECT"}}},
      {"method not a token", {{":method", "GE T"}, {":scheme", "https"}, {":path", "/"}}},
      {"line break in :authority",
       {{":method", "GET"}, {":scheme", "https"}, {":authority", "a\r\nb"}, {":path", "/"}}},
      {"upper-case name", with(kGet, {{"X-Trace", "1"}})},
      {"line break in value", with(kGet, {{"x-trace", "1\r\nx-evil: 2"}})},
      {"blank at the end of a value", with(kGet, {{"x-trace", "1 "}})},
      {"blank at the start of :authority",
       {{":method", "GET"}, {":scheme", "https"}, {":authority", " h"}, {":path", "/"}}},
      {"blank in :path", {{":method", "GET"}, {":scheme", "https"}, {":path", "/a?b c"}}},
      {"connection", with(kGet, {{"connection", "keep-alive"}})},
      {"keep-alive", with(kGet, {{"keep-alive", "5"}})},
      {"proxy-connection", with(kGet, {{"proxy-connection", "close"}})},
      {"transfer-encoding", with(kGet, {{"transfer-encoding", "chunked"}})},
      {"upgrade", with(kGet, {{"upgrade", "websocket"}})},
      {"te other than trailers", with(kGet, {{"te", "gzip"}})},
      {"content-length not a number", with(kGet, {{"content-length", "5x"}})},
      {"content-length negative", with(kGet, {{"content-length", "-1"}})},
      {"content-lengths that differ",
       with(kGet, {{"content-length", "5"}, {"content-length", "6"}})},
      {"content-length with END_STREAM", with(kGet, {{"content-length", "5"}}), true},
      {"path that does not parse",
       {{":method", "GET"}, {":scheme", "https"}, {":path", "no-slash"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    // A new request for each row keeps anything a refused block may have filled in out of the next
    // one.
    http::Request r;
    EXPECT_EQ(readH2RequestHead(row.fields, row.endStream, r), H2RequestHead::Malformed);
  }
}

// Fields that a trailer may not carry are dropped silently and the read still succeeds: seven
// fields go in, and one name with two values comes out. Even "transfer-encoding", which makes a
// request head malformed, is merely left out here.
TEST(ReadH2Trailer, DropsWhatATrailerMayNotCarry) {
  http::Header trailer;
  EXPECT_TRUE(readH2Trailer(std::vector<H2Field>{{"x-checksum", "abc"},
                                                 {"content-length", "99"},
                                                 {"host", "evil.example"},
                                                 {"transfer-encoding", "chunked"},
                                                 {"te", "trailers"},
                                                 {"authorization", "Basic YTpi"},
                                                 {"x-checksum", "def"}},
                            trailer));
  // The sizes are asserted before the indexing below, which would otherwise read past the end.
  ASSERT_EQ(trailer.fields().size(), 1u);
  EXPECT_EQ(trailer.fields()[0].name, "X-Checksum");
  ASSERT_EQ(trailer.fields()[0].values.size(), 2u);
  // Repeated trailer fields stay separate values in order of arrival, unlike cookies in a request
  // head, which are joined into one.
  EXPECT_EQ(trailer.fields()[0].values[1], "def");
}

// Faults of form fail the whole trailer instead of dropping the field: a pseudo-header field, an
// upper-case name, a line break or a blank at the end of a value.
TEST(ReadH2Trailer, Malformed) {
  const std::vector<H2Field> rows[] = {
      {{":status", "200"}},
      {{"X-Upper", "1"}},
      {{"x-checksum", "a\r\nb"}},
      {{"x-checksum", "abc "}},
  };
  for (const auto& fields : rows) {
    SCOPED_TRACE(std::string(fields[0].first) + ": " + std::string(fields[0].second));
    http::Header trailer;
    EXPECT_FALSE(readH2Trailer(fields, trailer));
  }
}

}  // namespace
}  // namespace frontd::server
