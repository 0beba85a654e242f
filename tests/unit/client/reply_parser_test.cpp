// Replies parsed off the wire, fed whole and one byte at a time.
#include "client/reply_parser.hpp"

#include <gtest/gtest.h>

namespace frontd::client {
namespace {

// What the parser made of a whole input, in one comparable text.
std::string parsed(std::string_view input, bool head, bool byteAtATime, bool closeAtEnd) {
  ReplyParser parser(head);
  std::string out;
  auto feedResult = [&](Result<void> r) {
    if (!r) out += "error: " + r.error().text() + "\n";
    return r.ok();
  };
  bool ok = true;
  if (byteAtATime) {
    for (size_t i = 0; ok && i < input.size(); ++i)
      ok = feedResult(parser.feed(input.substr(i, 1)));
  } else {
    ok = feedResult(parser.feed(input));
  }
  if (ok && closeAtEnd) feedResult(parser.finish());
  while (auto h = parser.takeHead()) {
    out += std::to_string(h->status) + " " + h->reason +
           " len=" + std::to_string(h->contentLength) + (h->chunked ? " chunked" : "") + "\n";
    for (const auto& f : h->header.fields()) {
      for (const auto& v : f.values) out += " " + f.name + ": " + v + "\n";
    }
  }
  out += "body=" + parser.body() + "\n";
  for (const auto& f : parser.trailer().fields()) {
    for (const auto& v : f.values) out += "trailer " + f.name + ": " + v + "\n";
  }
  out += parser.complete() ? "complete" : "incomplete";
  if (!parser.rest().empty()) out += " rest=" + parser.rest();
  return out;
}

TEST(ReplyParser, WholeAndByteByByteAgree) {
  struct Row {
    const char* name;
    std::string input;
    bool head;
    bool closeAtEnd;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"sized body", "HTTP/1.1 200 OK\r\ncontent-length: 3\r\nX-A: 1\r\nx-a: 2\r\n\r\nabc", false,
       false, "200 OK len=3\n Content-Length: 3\n X-A: 1\n X-A: 2\nbody=abc\ncomplete"},
      {"informational then final",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early\r\nLink: <x>\r\n\r\n"
       "HTTP/1.1 204 No Content\r\n\r\n",
       false, false,
       "100 Continue len=-1\n103 Early len=-1\n Link: <x>\n204 No Content len=-1\nbody=\ncomplete"},
      {"chunked with trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nab\r\n1;ext=1\r\nc\r\n0\r\nX-Sum: 7\r\n\r\n",
       false, false,
       "200 OK len=-1 chunked\n Transfer-Encoding: chunked\nbody=abc\ntrailer X-Sum: 7\ncomplete"},
      {"HEAD reply has no body", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n", true, false,
       "200 OK len=50\n Content-Length: 50\nbody=\ncomplete"},
      {"304 has no body", "HTTP/1.1 304 Not Modified\r\nContent-Length: 50\r\n\r\n", false, false,
       "304 Not Modified len=50\n Content-Length: 50\nbody=\ncomplete"},
      {"body to the close", "HTTP/1.0 200 OK\r\n\r\nall of it", false, true,
       "200 OK len=-1\nbody=all of it\ncomplete"},
      {"101 keeps the new protocol's bytes",
       "HTTP/1.1 101 Switching Protocols\r\n"
       "Connection: Upgrade\r\nUpgrade: websocket\r\n\r\n\x81\x05hello",
       false, false,
       "101 Switching Protocols len=-1\n Connection: Upgrade\n Upgrade: websocket\nbody=\n"
       "complete rest=\x81\x05hello"},
      {"empty value", "HTTP/1.1 200 OK\r\nX-Empty:\r\nContent-Length: 0\r\n\r\n", false, false,
       "200 OK len=0\n X-Empty: \n Content-Length: 0\nbody=\ncomplete"},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", false, true,
       "error: connection closed before the reply body ended\n200 OK len=9\n Content-Length: 9\n"
       "body=abc\nincomplete"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parsed(row.input, row.head, false, row.closeAtEnd), row.expected);
    EXPECT_EQ(parsed(row.input, row.head, true, row.closeAtEnd), row.expected);
  }
}

TEST(ReplyParser, RefusesMalformedReplies) {
  for (std::string_view input :
       {"HTTP/1.1 2000 OK\r\n\r\n", "garbage\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n"}) {
    SCOPED_TRACE(input);
    ReplyParser parser(false);
    auto r = parser.feed(input);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text().rfind("malformed HTTP response: ", 0), 0u) << r.error().text();
  }
}

}  // namespace
}  // namespace frontd::client
