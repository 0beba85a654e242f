// The request record from an HTTP/1.x head: host value, Host refusals, header table.
#include "server/h1_request.hpp"

#include <gtest/gtest.h>

#include <string>

namespace frontd::server {
namespace {

// Builds a head as the reader would hand it over. Members not set here keep their defaults, so a
// test that needs a length or a coding flag sets it afterwards. minor is the digit after the dot:
// 1 for HTTP/1.1.
RequestHead head(std::string_view method, int minor, std::string_view target,
                 std::vector<HeadField> fields) {
  RequestHead h;
  h.method = method;
  h.protoMinor = minor;
  h.target = target;
  h.fields = std::move(fields);
  return h;
}

// The authority in the target beats the Host field, but it does not excuse a repeated one: two
// Host fields are refused even if equal or spelled HOST. An empty Host is accepted, while a
// missing one is accepted only for HTTP/1.0 or, as with CONNECT, when the target names the host.
TEST(BuildRequest, HostValueAndRefusals) {
  struct Row {
    std::string name;
    RequestHead head;
    std::string wantHost;     // when accepted
    std::string wantRefusal;  // the reason, "-" for a refusal without one
  } rows[] = {
      {"Host field", head("GET", 1, "/p", {{"Host", "Example.COM:8080"}}), "Example.COM:8080", ""},
      {"lower-case name", head("GET", 1, "/p", {{"host", "a"}}), "a", ""},
      {"absolute target wins", head("GET", 1, "http://t.example:81/p", {{"Host", "h"}}),
       "t.example:81", ""},
      {"CONNECT authority", head("CONNECT", 1, "t.example:443", {}), "t.example:443", ""},
      {"HTTP/1.0 without Host", head("GET", 0, "/", {}), "", ""},
      {"empty Host", head("GET", 1, "/", {{"Host", ""}}), "", ""},
      {"IPv6 literal", head("GET", 1, "/", {{"Host", "[::1]:80"}}), "[::1]:80", ""},
      {"every allowed byte", head("GET", 1, "/", {{"Host", "aZ09!$%&'()*+,-.:;=[]_~"}}),
       "aZ09!$%&'()*+,-.:;=[]_~", ""},
      {"HTTP/1.1 without Host", head("GET", 1, "/", {}), "", "missing required Host header"},
      {"two Host fields", head("GET", 1, "/", {{"Host", "a"}, {"HOST", "a"}}), "",
       "too many Host headers"},
      {"two Host fields, absolute", head("GET", 0, "http://t/", {{"Host", "a"}, {"Host", "b"}}), "",
       "too many Host headers"},
      {"blank", head("GET", 1, "/", {{"Host", "a b"}}), "", "malformed Host header"},
      {"slash", head("GET", 1, "/", {{"Host", "a/b"}}), "", "malformed Host header"},
      {"non-ASCII", head("GET", 1, "/", {{"Host", "\xC3\xA9"}}), "", "malformed Host header"},
      {"bad target", head("GET", 1, "nope", {{"Host", "a"}}), "", "-"},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Made anew for each row, so a host left by an earlier row cannot satisfy a later one.
    http::Request request;
    std::optional<Refusal> refusal = buildRequest(row.head, request);
    // An empty wantRefusal means accepted. A refusal that gives no reason therefore needs a mark
    // of its own, the "-", which is turned back into an empty text below.
    if (row.wantRefusal.empty()) {
      ASSERT_FALSE(refusal) << refusal->reason;
      EXPECT_EQ(request.host, row.wantHost);
    } else {
      ASSERT_TRUE(refusal);
      EXPECT_EQ(refusal->status, 400);
      EXPECT_EQ(std::string(refusal->reason), row.wantRefusal == "-" ? "" : row.wantRefusal);
    }
  }
}

TEST(BuildRequest, RefusesTransferCodingsItDoesNotUndo) {
  RequestHead h = head("POST", 1, "/", {{"Host", "a"}, {"Transfer-Encoding", "gzip, chunked"}});
  // A chunked body has no length known in advance, which is written as -1. The flag is set by hand
  // to what the reader reports for "gzip, chunked".
  h.contentLength = -1;
  h.codedBeyondChunked = true;
  http::Request request;
  std::optional<Refusal> refusal = buildRequest(h, request);
  ASSERT_TRUE(refusal);
  // Not 400 as for the Host errors: the request is well formed, but it uses a coding that the
  // server does not implement.
  EXPECT_EQ(refusal->status, 501);
  EXPECT_EQ(std::string(refusal->reason), "");
}

TEST(BuildRequest, CopiesTheHeadWithoutHost) {
  RequestHead h =
      head("POST", 1, "/a%2Fb?q=1", {{"x-b", "1"}, {"Host", "h"}, {"Accept", "*/*"}, {"X-B", "2"}});
  // Set directly, as there is no Content-Length field in this head. The length has to come from
  // this member and not from the header table.
  h.contentLength = 7;
  http::Request request;
  ASSERT_FALSE(buildRequest(h, request));
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.protoMinor, 1);
  EXPECT_EQ(request.contentLength, 7);
  // The path is percent-decoded, so %2F has become a slash and looks like any other separator. The
  // query is kept as it was sent.
  EXPECT_EQ(request.url.path, "/a/b");
  EXPECT_EQ(request.url.rawQuery, "q=1");
  EXPECT_TRUE(request.url.host.empty());
  // Four fields go in and two come out: Host is left out, and x-b and X-B share one entry.
  ASSERT_EQ(request.header.fields().size(), 2u);
  // The entry keeps the place of the first x-b but has the canonical spelling of the name. Its
  // values stay in order of arrival.
  EXPECT_EQ(request.header.fields()[0].name, "X-B");
  const http::FieldValues& values = request.header.fields()[0].values;
  EXPECT_EQ((std::vector<std::string>(values.begin(), values.end())),
            (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(request.header.fields()[1].name, "Accept");
  EXPECT_FALSE(request.header.has("Host"));
}

}  // namespace
}  // namespace frontd::server
