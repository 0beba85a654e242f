// Tests of the outbound request's rewrites: target, hop-by-hop fields, upgrade protocol and
// X-Forwarded-For.
#include "upstream/outbound.hpp"

#include <gtest/gtest.h>

#include "fakes.hpp"

namespace frontd::upstream {
namespace {

using testing::Fields;
using testing::fieldsOf;
using testing::headerOf;

TEST(RewriteTarget, JoinsPathsAndQueries) {
  const struct {
    const char* target;
    const char* requestTarget;  // as a client sends it
    const char* wantURI;        // escaped path and query, as the request line carries them
    const char* wantPath;       // decoded
  } rows[] = {
      // clang-format off
      {"http://b:8080",             "/a/b",            "/a/b",                "/a/b"},
      {"http://b:8080/api",         "/items/7?id=3",   "/api/items/7?id=3",   "/api/items/7"},
      {"http://b:8080/api/",        "/items/7",        "/api/items/7",        "/api/items/7"},
      {"http://b:8080/api/",        "//x",             "/api//x",             "/api//x"},
      {"http://b:8080/api",         "http://h",        "/api/",               "/api/"},
      {"http://b:8080",             "http://h",        "/",                   "/"},
      {"http://b:8080/api",         "/a%2Fb",          "/api/a%2Fb",          "/api/a/b"},
      {"http://b:8080/api/",        "/a%2Fb",          "/api/a%2Fb",          "/api/a/b"},
      {"http://b:8080/x%2Fy",       "/z",              "/x%2Fy/z",            "/x/y/z"},
      {"http://b:8080/x%2Fy/",      "/z",              "/x%2Fy/z",            "/x/y/z"},
      {"http://b:8080/x%2F",        "/z",              "/x%2F/z",             "/x//z"},
      {"http://b:8080/api?k=1",     "/x?q=2",          "/api/x?k=1&q=2",      "/api/x"},
      {"http://b:8080/api?k=1",     "/x",              "/api/x?k=1",          "/api/x"},
      {"http://b:8080/api",         "/x?q=%zz&&b=;",   "/api/x?q=%zz&&b=;",   "/api/x"},
      {"http://b:8080/api?k=%41",   "/x?Z=1&a",        "/api/x?k=%41&Z=1&a",  "/api/x"},
      // clang-format on
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.target) + " + " + row.requestTarget);
    auto target = url::parse(row.target);
    auto inbound = url::parseRequestURI(row.requestTarget);
    // A row that does not parse fails the test, and the continue keeps the empty results from
    // being dereferenced below.
    if (!target || !inbound) {
      ADD_FAILURE() << "unparsable row";
      continue;
    }
    http::Request outbound;
    outbound.url = *inbound;
    // Differs from the back end's host on purpose, so the last check can tell that only the URL's
    // host is replaced and the client's host is still forwarded.
    outbound.host = "front.example:8443";
    rewriteTarget(outbound, *target);
    // The escaped and the decoded form are both compared, because "/a%2Fb" and "/a/b" share the
    // path "/a/b" and only the URI shows that the escape was kept.
    EXPECT_EQ(outbound.url.requestURI(), row.wantURI);
    EXPECT_EQ(outbound.url.path, row.wantPath);
    EXPECT_EQ(outbound.url.scheme, "http");
    EXPECT_EQ(outbound.url.host, "b:8080");
    EXPECT_EQ(outbound.host, "front.example:8443");
  }
}

// X-Trace and X-Other are ordinary fields that go only because a Connection value names them. The
// second Connection value adds a tab, a line break and an empty list element, which must not hide
// the names around them.
TEST(StripHopHeaders, RemovesConnectionNamedAndHopByHopFields) {
  http::Header header = headerOf({
      {"Connection", "X-Trace, keep-alive"},
      {"Connection", " \tX-Other\r\n,, close"},
      {"X-Trace", "1"},
      {"X-Other", "2"},
      {"Keep-Alive", "timeout=5"},
      {"Proxy-Connection", "keep-alive"},
      {"Proxy-Authenticate", "Basic"},
      {"Proxy-Authorization", "Basic YTpi"},
      {"Te", "trailers"},
      {"Trailer", "X-Checksum"},
      {"Transfer-Encoding", "chunked"},
      {"Upgrade", "websocket"},
      {"Authorization", "Basic YTpi"},
      {"Cookie", "a=1"},
      {"X-Forwarded-Proto", "https"},
  });
  stripHopHeaders(header);
  // Comparing the whole set also proves what stays: Authorization is kept although
  // Proxy-Authorization, with the same value, is removed.
  EXPECT_EQ(
      fieldsOf(header),
      (Fields{{"Authorization", "Basic YTpi"}, {"Cookie", "a=1"}, {"X-Forwarded-Proto", "https"}}));
}

// Connection must hold "upgrade" as a whole list element in any letter case, so "upgrades" and
// "upgrade" followed by non-ASCII bytes do not count. The result is then the first Upgrade value
// in full, "WebSocket, h2c" included, with no check of its bytes; refusing unprintable ones is
// left to the relay.
TEST(UpgradeProtocol, FollowsTheTokenRule) {
  const struct {
    const char* name;
    Fields header;
    // Empty when the request asks for no upgrade.
    const char* want;
  } rows[] = {
      // clang-format off
      {"plain", {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}}, "websocket"},
      {"in a list", {{"Connection", "keep-alive, upgrade"}, {"Upgrade", "websocket"}}, "websocket"},
      {"second value, blanks and tabs",
       {{"Connection", "keep-alive"}, {"Connection", " \tUPGRADE\t "}, {"Upgrade", "h2c"}}, "h2c"},
      {"first upgrade value, unchanged",
       {{"Connection", "upgrade"}, {"Upgrade", "WebSocket, h2c"}, {"Upgrade", "x"}}, "WebSocket, h2c"},
      {"no connection", {{"Upgrade", "websocket"}}, ""},
      {"no token", {{"Connection", "upgrades, keep-alive"}, {"Upgrade", "websocket"}}, ""},
      {"byte over 0x7f", {{"Connection", "upgrade\xc3\xa9"}, {"Upgrade", "websocket"}}, ""},
      {"no upgrade value", {{"Connection", "upgrade"}}, ""},
      {"control byte kept", {{"Connection", "upgrade"}, {"Upgrade", "web\x01socket"}}, "web\x01socket"},
      // clang-format on
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(upgradeProtocol(headerOf(row.header)), row.want);
  }
}

TEST(AppendForwardedFor, FoldsPriorValuesAndAppendsTheClient) {
  const struct {
    // Needs the host:port form: the port and the IPv6 brackets are cut off. Text that cannot be
    // split this way, such as a bare address or nothing, leaves the header exactly as it was, with
    // two prior values still separate.
    const char* remoteAddr;
    Fields prior;
    Fields want;
  } rows[] = {
      // clang-format off
      {"203.0.113.7:50000", {}, {{"X-Forwarded-For", "203.0.113.7"}}},
      {"203.0.113.7:50000", {{"X-Forwarded-For", "198.51.100.1"}},
       {{"X-Forwarded-For", "198.51.100.1, 203.0.113.7"}}},
      {"203.0.113.7:50000", {{"X-Forwarded-For", "a"}, {"X-Forwarded-For", "b"}},
       {{"X-Forwarded-For", "a, b, 203.0.113.7"}}},
      {"203.0.113.7:50000", {{"X-Forwarded-For", ""}}, {{"X-Forwarded-For", ", 203.0.113.7"}}},
      {"[2001:db8::1]:443", {}, {{"X-Forwarded-For", "2001:db8::1"}}},
      {"2001:db8::1", {{"X-Forwarded-For", "a"}}, {{"X-Forwarded-For", "a"}}},
      {"203.0.113.7", {}, {}},
      {"", {{"X-Forwarded-For", "a"}, {"X-Forwarded-For", "b"}},
       {{"X-Forwarded-For", "a"}, {"X-Forwarded-For", "b"}}},
      // clang-format on
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.remoteAddr);
    http::Header header = headerOf(row.prior);
    appendForwardedFor(header, row.remoteAddr);
    EXPECT_EQ(fieldsOf(header), row.want);
  }
}

}  // namespace
}  // namespace frontd::upstream
