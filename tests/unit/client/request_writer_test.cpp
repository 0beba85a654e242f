// The request head as it leaves for the back-end.
#include "client/request_writer.hpp"

#include <gtest/gtest.h>

#include "url/url.hpp"

namespace frontd::client {
namespace {

http::Request makeRequest(std::string method, std::string_view target) {
  http::Request request;
  request.method = std::move(method);
  request.url = *url::parse(target);
  request.host = "front.example:8443";
  return request;
}

TEST(RequestHead, LineFieldsAndGzip) {
  struct Row {
    const char* name;
    std::string method;
    const char* target;
    std::vector<std::pair<std::string, std::string>> fields;
    const char* head;
  };
  const std::vector<Row> rows = {
      {"path, query, fields in order",
       "GET",
       "http://b/items/7?id=3",
       {{"X-B", "2"}, {"User-Agent", ""}, {"X-A", "1"}, {"X-B", "3"}},
       "GET /items/7?id=3 HTTP/1.1\r\nHost: front.example:8443\r\nX-B: 2\r\nX-B: 3\r\nX-A: 1\r\n"
       "Accept-Encoding: gzip\r\n\r\n"},
      {"empty path",
       "GET",
       "http://b",
       {},
       "GET / HTTP/1.1\r\nHost: front.example:8443\r\n"
       "Accept-Encoding: gzip\r\n\r\n"},
      {"escaped slash stays escaped, empty query dropped",
       "GET",
       "http://b/a%2Fb?",
       {},
       "GET /a%2Fb HTTP/1.1\r\nHost: front.example:8443\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"agent first, own framing fields dropped",
       "GET",
       "http://b/",
       {{"Accept", "*/*"},
        {"User-Agent", "probe/1"},
        {"Content-Length", "9"},
        {"Transfer-Encoding", "chunked"},
        {"Connection", "Upgrade"}},
       "GET / HTTP/1.1\r\nHost: front.example:8443\r\nUser-Agent: probe/1\r\nAccept: */*\r\n"
       "Connection: Upgrade\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"HEAD asks for no gzip",
       "HEAD",
       "http://b/",
       {},
       "HEAD / HTTP/1.1\r\nHost: front.example:8443\r\n\r\n"},
      {"Range asks for no gzip",
       "GET",
       "http://b/",
       {{"Range", "bytes=0-1"}},
       "GET / HTTP/1.1\r\nHost: front.example:8443\r\nRange: bytes=0-1\r\n\r\n"},
      {"own Accept-Encoding kept alone",
       "GET",
       "http://b/",
       {{"Accept-Encoding", "br"}},
       "GET / HTTP/1.1\r\nHost: front.example:8443\r\nAccept-Encoding: br\r\n\r\n"},
      {"POST without body declares none",
       "POST",
       "http://b/f",
       {},
       "POST /f HTTP/1.1\r\nHost: front.example:8443\r\nContent-Length: 0\r\n"
       "Accept-Encoding: gzip\r\n\r\n"},
      {"line breaks in values cannot split the head",
       "GET",
       "http://b/",
       {{"X-A", "1\r\nX-B: 2"}},
       "GET / HTTP/1.1\r\nHost: front.example:8443\r\nX-A: 1  X-B: 2\r\n"
       "Accept-Encoding: gzip\r\n\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    http::Request request = makeRequest(row.method, row.target);
    for (const auto& [name, value] : row.fields) request.header.add(name, value);
    EXPECT_EQ(requestHead(request, addsGzip(request)), row.head);
  }
}

TEST(RequestHead, HostFallsBackToTheUrlHost) {
  http::Request request = makeRequest("GET", "http://backend:81/");
  request.host.clear();
  EXPECT_EQ(requestHead(request, false), "GET / HTTP/1.1\r\nHost: backend:81\r\n\r\n");
}

}  // namespace
}  // namespace frontd::client
