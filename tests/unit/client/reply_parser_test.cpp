// Replies parsed off the wire, fed whole and one byte at a time.
#include "client/reply_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace frontd::client {
namespace {

using namespace std::string_literals;

// What the parser made of a whole input, in one comparable text.
std::string parsed(std::string_view input, bool head, bool byteAtATime, bool closeAtEnd) {
  // head tells the parser that the reply answers a HEAD request: that row declares 50 bytes of
  // body and is complete without one.
  ReplyParser parser(head);
  std::string out;
  // Writes an error into the text as it happens, ahead of the heads, which are only added after
  // feeding. That is why the expected text of "cut short" starts with its error line.
  auto feedResult = [&](Result<void> r) {
    if (!r) out += "error: " + r.error().text() + "\n";
    return r.ok();
  };
  bool ok = true;
  if (byteAtATime) {
    // Each byte from the same place, overwritten once it was fed, as a reused read buffer is:
    // nothing the parser keeps may still point at bytes of an earlier feed.
    char byte = 0;
    // A failed feed ends the loop, so the text holds the first error only and the parser gets no
    // input after a fault.
    for (size_t i = 0; ok && i < input.size(); ++i) {
      byte = input[i];
      ok = feedResult(parser.feed({&byte, 1}));
      byte = '#';
    }
  } else {
    ok = feedResult(parser.feed(input));
  }
  // finish() stands for the peer's close. It completes a body that runs to the close, and is an
  // error where a declared body is short, as with 3 of 9 bytes in "cut short". It is skipped after
  // a failed feed, which has already given its error.
  if (ok && closeAtEnd) feedResult(parser.finish());
  // Heads are taken only after all input was fed, so the parser must queue them in order: a 100, a
  // 103 and the final 204 all come out here, and an empty result ends the loop.
  while (auto h = parser.takeHead()) {
    // A length of -1 means that none was declared, which differs from a declared 0: the 204 row
    // shows len=-1, the "empty value" row len=0.
    out += std::to_string(h->status) + " " + h->reason +
           " len=" + std::to_string(h->contentLength) + (h->chunked ? " chunked" : "") + "\n";
    for (const auto& f : h->header.fields()) {
      // Values are grouped under one field name, so "X-A: 1" and "x-a: 2" print as X-A twice.
      // append() returns out itself, so the newline lands in out as well.
      for (const auto& v : f.values) out.append(" ").append(f.name).append(": ").append(v) += "\n";
    }
  }
  out += "body=" + parser.body() + "\n";
  for (const auto& f : parser.trailer().fields()) {
    for (const auto& v : f.values)
      out.append("trailer ").append(f.name).append(": ").append(v) += "\n";
  }
  // Bytes past the reply's end are shown only when there are some. After a 101 they belong to the
  // new protocol and must be neither dropped nor counted as body.
  out += parser.complete() ? "complete" : "incomplete";
  if (!parser.rest().empty()) out += " rest=" + parser.rest();
  return out;
}

// Each input must give the same text whether it comes in one feed or in single bytes, so no result
// may depend on where a network read happens to split the reply.
TEST(ReplyParser, WholeAndByteByByteAgree) {
  struct Row {
    const char* name;
    std::string input;
    bool head;
    // Whether finish() follows the input. Replies framed by a length, by chunks or by having no
    // body must be complete without it.
    bool closeAtEnd;
    std::string expected;
  };
  // Each expected text runs in the order parsed() writes: any error, the heads with their fields,
  // body, trailer, state. In the X-Fold row the middle continuation line is only blanks and adds
  // nothing, so "a", blanks and "b" become "a b" with one space. In the last row four of the six
  // trailer lines are dropped, whatever the case of their names, and both X-Sum values stay.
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
      {"values lose the blanks around them",
       "HTTP/1.1 200 OK\r\nServer: api \r\nX-Tab:\t a \t\r\nX-Blank: \t \r\n"
       "Content-Length: 1 \r\n\r\nx",
       false, false,
       "200 OK len=1\n Server: api\n X-Tab: a\n X-Blank: \n Content-Length: 1\nbody=x\ncomplete"},
      {"a folded line joins its value with one space",
       "HTTP/1.1 103 Early\r\nLink: <a> \r\n\t <b>\r\n  <c>\r\nX-Empty:\r\n x\r\n\r\n"
       "HTTP/1.1 204 No Content\r\nX-Fold: a \t\r\n \t\r\n b \r\n\r\n",
       false, false,
       "103 Early len=-1\n Link: <a> <b> <c>\n X-Empty: x\n204 No Content len=-1\n X-Fold: a b\n"
       "body=\ncomplete"},
      {"chunked with a blank after it",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\t\r\n\r\n3\r\nabc\r\n0\r\n\r\n", false, false,
       "200 OK len=-1 chunked\n Transfer-Encoding: chunked\nbody=abc\ncomplete"},
      {"chunked after another coding",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: CHUNKED \r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       false, false,
       "200 OK len=-1 chunked\n Transfer-Encoding: gzip\n Transfer-Encoding: CHUNKED\nbody=abc\n"
       "complete"},
      {"codings without chunked run to the close",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip;q=1 , br\r\n\r\n3\r\nabc", false, true,
       "200 OK len=-1\n Transfer-Encoding: gzip;q=1 , br\nbody=3\r\nabc\ncomplete"},
      {"trailer fields lose their blanks, and those a trailer may not carry",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n"
       "X-Sum: 7 \r\nContent-Length: 5\r\nhost: h\r\nTransfer-Encoding: gzip\r\n"
       "Set-Cookie: a=1\r\nX-Sum: 8\r\n\r\n",
       false, false,
       "200 OK len=-1 chunked\n Transfer-Encoding: chunked\nbody=a\ntrailer X-Sum: 7\n"
       "trailer X-Sum: 8\ncomplete"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parsed(row.input, row.head, false, row.closeAtEnd), row.expected);
    EXPECT_EQ(parsed(row.input, row.head, true, row.closeAtEnd), row.expected);
  }
}

// What feeding gave: the first error's text, whether the final head had come, and the
// heads parsed.
struct Fed {
  // Empty while no feed has failed, which is also what keeps feedAll going.
  std::string error;
  bool finalHead = false;
  // Informational heads are in here too, in order of arrival, even when a later feed failed.
  std::vector<ReplyHead> heads;
};

// Feeds pieces of step bytes, the last one shorter where needed: 5 bytes at step 2 go in as 2, 2
// and 1. step must not be 0 for a non-empty input, or the loop would never advance. finish() is
// not called, so an input that merely stops early gives no error.
Fed feedAll(std::string_view input, size_t step) {
  ReplyParser parser(false);
  Fed fed;
  for (size_t i = 0; i < input.size() && fed.error.empty(); i += step) {
    auto r = parser.feed(input.substr(i, step));
    if (!r) fed.error = r.error().text();
  }
  fed.finalHead = parser.finalHeadSeen();
  while (auto head = parser.takeHead()) fed.heads.push_back(std::move(*head));
  return fed;
}

// After the final head, the rest of a body of declared length may be read where the caller
// wants it: the parser counts those bytes down to the reply's end without keeping them. Bodies
// framed otherwise, replies without a body and bytes already parsed are not offered.
TEST(ReplyParser, OffersTheRestOfADeclaredBodyToBeReadInPlace) {
  // A 0 does not mean that the reply is complete. In the second row four of five bytes are still
  // to come, but "h" has to be taken from body() first; the chunked row and the one that runs to
  // the close are unfinished as well.
  const struct {
    const char* input;  // fed whole, with "Content-Length" bodies cut after their first byte
    bool head;
    uint64_t toRead;  // bodyBytesToRead() after input
  } rows[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", false, 5},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nh", false, 0},  // "h" waits in body()
      {"HTTP/1.1 100 Continue\r\n\r\n", false, 0},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", false, 3},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", true, 0},
      {"HTTP/1.1 204 No Content\r\n\r\n", false, 0},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false, 0},
      {"HTTP/1.1 200 OK\r\n\r\n", false, 0},  // to the close
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input);
    ReplyParser parser(row.head);
    ASSERT_TRUE(parser.feed(row.input).ok());
    EXPECT_EQ(parser.bodyBytesToRead(), row.toRead);
  }

  // The same count followed to its end: of 5 declared bytes "hel" leaves 2 and "lo" leaves 0,
  // which completes the reply. body() stays empty throughout because the caller already has the
  // bytes.
  ReplyParser parser(false);
  ASSERT_TRUE(parser.feed("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n").ok());
  ASSERT_TRUE(parser.feedBodyInPlace("hel").ok());
  EXPECT_EQ(parser.body(), "");
  EXPECT_EQ(parser.bodyBytesToRead(), 2u);
  EXPECT_FALSE(parser.complete());
  ASSERT_TRUE(parser.feedBodyInPlace("lo").ok());
  EXPECT_TRUE(parser.complete());
  EXPECT_EQ(parser.bodyBytesToRead(), 0u);
  EXPECT_EQ(parser.body(), "");
  // A close after the last declared byte is a normal end, unlike one in the middle of the body.
  EXPECT_TRUE(parser.finish().ok());
}

// feedBodyUnseen() gets a count and no bytes, for a body that never passes through the caller's
// memory. It shares one countdown with feedBodyInPlace(): 200000 less 2 less 199997 leaves 1, and
// that last byte completes the reply.
TEST(ReplyParser, CountsBodyBytesMovedElsewhere) {
  // More than one of the pieces it feeds llhttp with, as a spliced body is.
  const uint64_t length = 200'000;
  ReplyParser parser(false);
  ASSERT_TRUE(
      parser.feed("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n")
          .ok());
  ASSERT_TRUE(parser.feedBodyInPlace("ab").ok());
  ASSERT_TRUE(parser.feedBodyUnseen(length - 3).ok());
  EXPECT_FALSE(parser.complete());
  EXPECT_EQ(parser.bodyBytesToRead(), 1u);
  ASSERT_TRUE(parser.feedBodyUnseen(1).ok());
  EXPECT_TRUE(parser.complete());
  EXPECT_EQ(parser.body(), "");
  // Input after a complete reply is no error: it is kept apart in rest() and leaves body() empty.
  ASSERT_TRUE(parser.feed("after").ok());
  EXPECT_EQ(parser.rest(), "after");
  EXPECT_TRUE(parser.finish().ok());
}

// Each bad head must fail with the same message in one feed or byte by byte, and must never count
// as a final head.
TEST(ReplyParser, RefusesMalformedHeads) {
  struct Row {
    std::string input;
    std::string error;  // after "malformed HTTP response: "
  };
  const std::string code = "invalid status code";
  const std::string name = "invalid header field name";
  const std::string coding = "invalid transfer-encoding";
  // Two rows put the fault in the head after a good 100 or 103, since every head of a connection
  // is checked and not just the first. The row with a zero byte needs its s suffix: as a plain
  // literal it would end at "X-A: a", an unfinished head that gives no error.
  const std::vector<Row> rows = {
      {"HTTP/1.1 20 OK\r\n\r\n", code},
      {"HTTP/1.1 2\r\n\r\n", code},
      {"HTTP/1.1 000 OK\r\n\r\n", code},
      {"HTTP/1.1 099 Odd\r\n\r\n", code},
      {"HTTP/1.1 0200 OK\r\n\r\n", code},
      {"HTTP/1.1  200 OK\r\n\r\n", code},
      {"HTTP/1.1 2000 OK\r\n\r\n", "response overflow"},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 0200 OK\r\n\r\n", code},
      {"HTTP/1.1 103 Early\r\nLink: <a>\r\n\r\nHTTP/1.1 20 OK\r\n\r\n", code},
      {"HTTP/2.0 200 OK\r\n\r\n", "invalid HTTP version"},
      {"HTTP/0.9 200 OK\r\n\r\n", "invalid HTTP version"},
      {"HTTP/1.1 200 O\x01K\r\n\r\n", "invalid reason phrase"},
      {"HTTP/1.1 101 Switching\x7f\r\n\r\n", "invalid reason phrase"},
      {"HTTP/1.1 200 OK\r\nX-A : v\r\n\r\n", name},
      {"HTTP/1.1 200 OK\r\nX A: v\r\n\r\n", name},
      {"HTTP/1.1 200 OK\r\n: v\r\n\r\n", name},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding : chunked\r\nContent-Length: 1\r\n\r\n",
       "invalid header field char"},
      {"HTTP/1.1 103 Early\r\nLink : <a>\r\n\r\n", name},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", coding},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       coding},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: \r\n\r\n", coding},
      {"HTTP/1.1 200 OK\r\nX-A: a\0b\r\n\r\n"s, "invalid header value char"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       "duplicate Content-Length"},
      {"garbage\r\n\r\n", "expected HTTP/"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    // The first step feeds the whole input at once, the second a byte at a time.
    for (size_t step : {row.input.size(), size_t{1}}) {
      Fed fed = feedAll(row.input, step);
      EXPECT_EQ(fed.error, "malformed HTTP response: " + row.error) << "step " << step;
      EXPECT_FALSE(fed.finalHead);
    }
  }
}

// Once the final head has come, a fault in the body or its trailer section fails the body.
TEST(ReplyParser, RefusesMalformedChunksAndTrailers) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The faults cover chunk sizes, data longer than its chunk, wrong line ends after the data, and
  // bad names or values in the trailer. The head before them is valid each time.
  for (std::string_view rest :
       {"0x3\r\nabc\r\n0\r\n\r\n", "3 4\r\nabc\r\n0\r\n\r\n", "-3\r\nabc\r\n0\r\n\r\n",
        "3\r\nabcd\r\n0\r\n\r\n", "3\r\nabcXY0\r\n\r\n", "3\r\nabc\rX0\r\n\r\n",
        "3\r\nabc\n0\r\n\r\n", "0\r\nX A: 1\r\n\r\n", "0\r\nX-Sum : 1\r\n\r\n", "0\r\n: 1\r\n\r\n",
        "0\r\nX-Sum: \x01\r\n\r\n"}) {
    SCOPED_TRACE(rest);
    std::string input = head + std::string(rest);
    for (size_t step : {input.size(), size_t{1}}) {
      Fed fed = feedAll(input, step);
      // rfind with position 0 tests for a prefix. Only the prefix is fixed here; the detail after
      // it may differ between rows and steps.
      EXPECT_EQ(fed.error.rfind("malformed HTTP response: ", 0), 0u) << fed.error;
      // This holds even when head and fault arrive in the same feed: the error must not take back
      // the head parsed before it.
      EXPECT_TRUE(fed.finalHead) << "step " << step;
      EXPECT_EQ(fed.heads.size(), 1u);
    }
  }
}

// The limit counts every field line as the table holds it, and covers the trailer section.
TEST(ReplyParser, HeaderLimitHoldsForShortLinesAndTrailers) {
  const std::string limit = "back-end reply header exceeds 10485760 bytes";
  // Some 786,000 lines of 4 bytes make 3 MiB on the wire, under a third of the 10 MiB limit. They
  // are refused only if a line counts for more than 13 bytes on average, so counting raw input
  // would let this pass. No blank line follows, so the head never ends.
  std::string shortLines = "HTTP/1.1 200 OK\r\n";
  while (shortLines.size() < (3 << 20)) shortLines += "a:\r\n";
  // The value alone is as long as the limit, and the field's name takes it over. The head ended
  // long before, so finalHead is true here.
  std::string bigTrailer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Big: " +
                           std::string(ReplyParser::kMaxHeaderBytes, 'b') + "\r\n\r\n";
  std::string manyTrailers = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n";
  while (manyTrailers.size() < (3 << 20)) manyTrailers += "b:\r\n";
  struct Row {
    const char* name;
    // A reference, so that the rows do not copy these strings of several MiB; the strings outlive
    // the loop.
    const std::string& input;
    bool finalHead;
  };
  for (const Row& row :
       {Row{"short head lines", shortLines, false}, Row{"a long trailer field", bigTrailer, true},
        Row{"short trailer lines", manyTrailers, true}}) {
    SCOPED_TRACE(row.name);
    // Pieces of 16 KiB spread the header over many feeds, so the count has to carry over from one
    // feed to the next.
    Fed fed = feedAll(row.input, 16 * 1024);
    EXPECT_EQ(fed.error, limit);
    EXPECT_EQ(fed.finalHead, row.finalHead);
  }
  // A head well within the limit still passes.
  std::string fine = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(9 << 20, 'b') + "\r\n\r\n";
  // One field of 9 MiB stays 1 MiB below the limit, which shows that size alone is not refused
  // early.
  EXPECT_EQ(feedAll(fine, 16 * 1024).error, "");
}

}  // namespace
}  // namespace frontd::client
