// The HTTP/1.x request reader: method tokens, pipelined requests, and input that arrives whole
// or one byte at a time.
#include "server/h1_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>

namespace frontd::server {
namespace {

// A method counts as found only once the blank after it is seen: "GE" and "\r\nGET" stay
// Incomplete because more letters may follow. The length limit needs no blank. kMaxMethodBytes
// letters are still Incomplete, while one more is Invalid at once, so endless input is not waited
// for.
TEST(FindMethod, Table) {
  using S = MethodToken::Status;
  std::string longest(kMaxMethodBytes, 'A');
  struct Row {
    std::string input;
    S status;
    // CR and LF bytes before the method, in whatever order they come. "\r\n\r\nPOST /" skips 4 and
    // then finds a method of size 4, so the method starts at skipped, not at 0.
    size_t skipped;
    // Compared for Found rows only. The zeros in the other rows are fillers and promise nothing
    // about the token.
    size_t size;
  } rows[] = {
      {"GET / HTTP/1.1\r\n", S::Found, 0, 3},
      {"options * HTTP/1.1", S::Found, 0, 7},
      {"M-SEARCH * ", S::Found, 0, 8},
      {"!#$%&'*+-.^_`|~09az ", S::Found, 0, 19},
      {"\r\n\r\nPOST /", S::Found, 4, 4},
      {"\n\rGET ", S::Found, 2, 3},
      {longest + " /", S::Found, 0, kMaxMethodBytes},
      {"", S::Incomplete, 0, 0},
      {"\r\n", S::Incomplete, 2, 0},
      {"GE", S::Incomplete, 0, 0},
      {"\r\nGET", S::Incomplete, 2, 0},
      {longest, S::Incomplete, 0, 0},
      {longest + "A", S::Invalid, 0, 0},
      {" GET / HTTP/1.1", S::Invalid, 0, 0},
      {"GET\t/ HTTP/1.1", S::Invalid, 0, 0},
      {"GET/ HTTP/1.1", S::Invalid, 0, 0},
      {"G\"T / HTTP/1.1", S::Invalid, 0, 0},
      {"G\xC3\xA9T / HTTP/1.1", S::Invalid, 0, 0},
      {std::string("GET\0 /", 6), S::Invalid, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    MethodToken token = findMethod(row.input);
    EXPECT_EQ(token.status, row.status);
    // Checked for Incomplete as well: an input of just "\r\n" already reports 2 skipped bytes.
    EXPECT_EQ(token.skipped, row.skipped);
    if (row.status == S::Found) {
      EXPECT_EQ(token.size, row.size);
    }
  }
}

// Gives its input in pieces of at most `piece` bytes, then the end.
class ScriptedStream final : public http::Stream {
 public:
  // With piece equal to the input's size, one read can deliver everything the buffer has room for.
  // With piece 1, every token and every CR LF pair is split across reads.
  ScriptedStream(std::string input, size_t piece) : input_(std::move(input)), piece_(piece) {}

  asio::awaitable<http::IoResult> readSome(std::span<char> buf) override {
    // The end is reported with zero bytes and again on each later call, so a reader that asks once
    // more gets the same answer.
    if (input_.empty()) co_return http::IoResult{asio::error::eof, 0};
    // The smallest of three bounds: the caller's room, the piece size and what is left. With a
    // buffer of 7, a piece of 4 and 2 bytes left, the read gives 2.
    size_t n = std::min({buf.size(), piece_, input_.size()});
    std::memcpy(buf.data(), input_.data(), n);
    // Delivered bytes are dropped from the front, so input_ holds just what is still to come and
    // being empty means the end.
    input_.erase(0, n);
    co_return http::IoResult{{}, n};
  }
  // Output is discarded but reported as written in full, so a caller that writes does not fail or
  // retry.
  asio::awaitable<http::IoResult> writeAll(std::span<const char> data) override {
    co_return http::IoResult{{}, data.size()};
  }
  // Completes at once without an error, even when the input has run out. The end then shows up in
  // the next readSome.
  asio::awaitable<std::error_code> waitReadable() override { co_return std::error_code(); }
  void close() override {}

 private:
  std::string input_;
  size_t piece_;
};

// What the reader made of its input: one line per request, then the status that ended it.
std::vector<std::string> readAll(const std::string& input, size_t piece) {
  ScriptedStream stream(input, piece);
  RequestReader reader(stream);
  std::vector<std::string> seen;
  // The closure is kept in a local that outlives io.run(). The coroutine reaches stream, reader
  // and seen through it, so calling a temporary lambda instead would leave those captures dangling
  // after the first suspension.
  auto task = [&]() -> asio::awaitable<void> {
    while (true) {
      HeadStatus status = co_await reader.readHead();
      if (status != HeadStatus::Ok) {
        // The status is written as its number, which ties the expected strings to the order of the
        // HeadStatus enumerators.
        seen.push_back("status " + std::to_string(static_cast<int>(status)));
        co_return;
      }
      const RequestHead& head = reader.head();
      // Everything wanted from the head is copied into this line now, because the head is given up
      // before the body is read.
      std::string line = std::string(head.method) + " " + std::string(head.target) + " 1." +
                         std::to_string(head.protoMinor);
      // Fields are listed in the order the reader holds them and with repeated names kept apart,
      // so the rows also pin order and duplicates.
      for (const auto& [name, value] : head.fields) {
        line += " [" + std::string(name) + ": " + std::string(value) + "]";
      }
      if (head.upgrade) line += " upgrade";
      if (head.codedBeyondChunked) line += " coded";
      // Copied out because it is needed after the body, when head refers to a head already
      // released.
      bool upgrade = head.upgrade;
      reader.releaseHead();
      http::Header trailer;
      std::string body;
      std::string error;
      char buf[7];
      // Decided by the reader and not by an empty read. A request without a body skips the loop,
      // and its line then has no body part.
      while (!reader.bodyDone()) {
        http::IoResult r = co_await reader.readBody(buf, trailer);
        // The bytes are taken before the error is looked at, since one result can carry both. For
        // a chunk cut off after "ab", the row still expects body=abcab in front of the error.
        body.append(buf, r.n);
        // A plain eof is the regular end of the body and leaves the loop through bodyDone(). Input
        // that stops too early arrives as a different error, written as "unexpected EOF" in the
        // rows.
        if (r.ec && r.ec != asio::error::eof) {
          error = " body error: " + r.ec.message();
          break;
        }
      }
      if (!body.empty()) line += " body=" + body;
      line += error;
      // Filled by readBody along the way, so it is complete only after the loop. A body refused
      // within its trailer section is expected to show no trailer fields at all.
      for (const auto& field : trailer.fields()) {
        for (const auto& value : field.values)
          line.append(" {").append(field.name).append(": ").append(value) += "}";
      }
      seen.push_back(line);
      // After a body error the start of the next request is unknown, so reading on could take body
      // bytes for a request. The rows with a broken body therefore end without a status line.
      if (!reader.bodyDone()) co_return;
      // What follows an upgrade or a CONNECT is no longer HTTP/1.x, so no further head is read.
      // That is why those rows lack kEnd.
      if (upgrade) co_return;
      // Called between requests, when pipelined bytes may already be buffered. These must survive
      // the call: with the whole input in one piece, "get /2" arrives together with "FOO /1".
      reader.releaseIdleBuffers();
    }
  };
  asio::io_context io;
  std::exception_ptr thrown;
  // An exception thrown in the coroutine is carried out of run() and rethrown below, so it fails
  // the test instead of passing for a short list of results.
  asio::co_spawn(io, task(), [&](std::exception_ptr e) { thrown = e; });
  io.run();
  if (thrown) std::rethrow_exception(thrown);
  return seen;
}

// HeadStatus values as readAll writes them.
const std::string kEnd = "status 1";
// These numbers follow the enumerators of HeadStatus. Inserting or reordering a status changes
// them without a compile error.
const std::string kMalformed = "status 3";
const std::string kVersion = "status 4";

// Methods are passed on exactly as sent, whatever their letter case, also when they are not
// registered. CONNECT and connect are thus two methods, and only the first may take the target
// h.example:443. Input that ends inside a method, or after nothing but empty lines, gives the end
// status and not a malformed one.
TEST(RequestReader, MethodsWholeAndByteByByte) {
  std::string longest(kMaxMethodBytes, 'X');
  struct Row {
    std::string name;
    std::string input;
    // One entry per request, then the final status. FOO, get and DELETE sent back to back give
    // three lines and kEnd, which shows that each request keeps its own method.
    std::vector<std::string> want;
  } rows[] = {
      {"lower-case options",
       "options * HTTP/1.1\r\nHost: a\r\n\r\n",
       {"options * 1.1 [Host: a]", kEnd}},
      {"unknown to llhttp, with a body",
       "BREW /pot HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc",
       {"BREW /pot 1.1 [Host: a] [Content-Length: 3] body=abc", kEnd}},
      {"chunked body",
       "brew / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       {"brew / 1.1 [Transfer-Encoding: chunked] body=abc", kEnd}},
      {"pipelined, each with its own method",
       "FOO /1 HTTP/1.1\r\nContent-Length: 1\r\n\r\nx\r\nget /2 HTTP/1.0\r\n\r\n"
       "DELETE /3 HTTP/1.1\r\n\r\n",
       {"FOO /1 1.1 [Content-Length: 1] body=x", "get /2 1.0", "DELETE /3 1.1", kEnd}},
      {"registered methods",
       "M-SEARCH * HTTP/1.1\r\n\r\nDESCRIBE / HTTP/1.1\r\n\r\n",
       {"M-SEARCH * 1.1", "DESCRIBE / 1.1", kEnd}},
      {"longest method", longest + " / HTTP/1.1\r\n\r\n", {longest + " / 1.1", kEnd}},
      {"CONNECT stays CONNECT",
       "CONNECT h.example:443 HTTP/1.1\r\n\r\n",
       {"CONNECT h.example:443 1.1 upgrade"}},
      {"lower-case connect is another method",
       "connect h.example:443 HTTP/1.1\r\n\r\n",
       {kMalformed}},
      {"upgrade with an unknown method",
       "FOO / HTTP/1.1\r\nConnection: upgrade\r\nUpgrade: x\r\n\r\n",
       {"FOO / 1.1 [Connection: upgrade] [Upgrade: x] upgrade"}},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", {kVersion}},
      {"HTTP/2.0 request line", "FOO / HTTP/2.0\r\n\r\n", {kVersion}},
      {"method too long", longest + "X / HTTP/1.1\r\n\r\n", {kMalformed}},
      {"tab after the method", "FOO\t/ HTTP/1.1\r\n\r\n", {kMalformed}},
      {"blank first", " GET / HTTP/1.1\r\n\r\n", {kMalformed}},
      {"not a token", "G(T / HTTP/1.1\r\n\r\n", {kMalformed}},
      {"RTSP version", "GET / RTSP/1.0\r\n\r\n", {kMalformed}},
      {"bad target after an unknown method", "FOO nope HTTP/1.1\r\n\r\n", {kMalformed}},
      {"end inside the method", "OPTI", {kEnd}},
      {"end after empty lines", "\r\n\r\n", {kEnd}},
      {"end inside the second request", "GET / HTTP/1.1\r\n\r\nFO", {"GET / 1.1", kEnd}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Run whole first, so pipelined requests and bodies can already sit in the buffer behind the
    // head. The same list must come out below, when no two bytes arrive together.
    EXPECT_EQ(readAll(row.input, row.input.size()), row.want);
    EXPECT_EQ(readAll(row.input, 1), row.want) << "one byte at a time";
  }
}

// Field lines and body framing: what reaches the request, what is refused, and where a body
// breaks off. A refused head or body ends the connection, so nothing after it is read.
TEST(RequestReader, FieldsAndFramingWholeAndByteByByte) {
  const std::string post = "POST / HTTP/1.1\r\n";
  // Leaves the body open after its first chunk. Each row appends what comes next, so even the rows
  // that fail there expect body=abc, which was delivered before the fault.
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n";
  // Begins with a blank because readAll appends the error straight to the request's line, after
  // the body.
  const std::string malformedBody = " body error: malformed request body framing";
  // Appended to see whether reading goes on. After a good request it must yield its own line, and
  // after a refused one it must leave no trace.
  const std::string next = "GET /next HTTP/1.1\r\n\r\n";
  // Body bytes are handed out before the framing behind them is checked. In "1\r\nz\rX", z is one
  // valid byte of data, so the line shows body=abcz, and only then does the CR without LF end it.
  // A CR inside the data is ordinary content: "2\r\n\rX\r\n" gives the two bytes CR and X.
  // Forbidden trailer fields are dropped when well formed, yet "Host : b" still breaks the body,
  // so syntax is checked before a field is dropped.
  struct Row {
    std::string name;
    std::string input;
    std::vector<std::string> want;
  } rows[] = {
      {"blanks around values",
       "GET / HTTP/1.1\r\nX-A: 1 \r\nX-B:\t 2\t \r\nX-C:   \r\nX-D:3\r\n\r\n",
       {"GET / 1.1 [X-A: 1] [X-B: 2] [X-C: ] [X-D: 3]", kEnd}},
      {"blank before the colon", "GET / HTTP/1.1\r\nX-A : 1\r\n\r\n" + next, {kMalformed}},
      {"blank inside a name", "GET / HTTP/1.1\r\nX A: 1\r\n\r\n" + next, {kMalformed}},
      {"empty name", "GET / HTTP/1.1\r\n: 1\r\n\r\n" + next, {kMalformed}},
      {"quote in a name", "GET / HTTP/1.1\r\nX\"A: 1\r\n\r\n" + next, {kMalformed}},
      {"folded value", "GET / HTTP/1.1\r\nX-A: 1\r\n 2\r\n\r\n" + next, {kMalformed}},
      {"value folded onto a tab",
       "GET / HTTP/1.1\r\nX-A: 1\r\n\t2\r\nX-B: 3\r\n\r\n",
       {kMalformed}},
      {"control byte in a value", "GET / HTTP/1.1\r\nX-A: 1\x01 2\r\n\r\n", {kMalformed}},
      {"delete byte in a value", "GET / HTTP/1.1\r\nX-A: \x7F\r\n\r\n", {kMalformed}},
      {"bytes over 0x7F in a value",
       "GET / HTTP/1.1\r\nX-A: \xC3\xA9\r\n\r\n",
       {"GET / 1.1 [X-A: \xC3\xA9]", kEnd}},
      {"chunked with a tab after it",
       post + "Transfer-Encoding: chunked\t\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + next,
       {"POST / 1.1 [Transfer-Encoding: chunked] body=abc", "GET /next 1.1", kEnd}},
      {"chunked after another coding",
       post + "Transfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       {"POST / 1.1 [Transfer-Encoding: gzip, chunked] coded body=abc", kEnd}},
      {"chunked in a second field",
       post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       {"POST / 1.1 [Transfer-Encoding: gzip] [Transfer-Encoding: chunked] coded", kEnd}},
      {"gzip alone", post + "Transfer-Encoding: gzip\r\n\r\nabc\r\n" + next, {kMalformed}},
      {"identity", post + "Transfer-Encoding: identity\r\n\r\n" + next, {kMalformed}},
      {"xchunked", post + "Transfer-Encoding: xchunked\r\n\r\n" + next, {kMalformed}},
      {"chunked before gzip", post + "Transfer-Encoding: chunked, gzip\r\n\r\n", {kMalformed}},
      {"no coding at all", post + "Transfer-Encoding: ,\r\n\r\n" + next, {kMalformed}},
      {"chunked twice",
       post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       {kMalformed}},
      {"codings in HTTP/1.0",
       "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       {kMalformed}},
      {"a length and codings",
       post + "Content-Length: 3\r\nTransfer-Encoding: chunked\t\r\n\r\n0\r\n\r\n",
       {kMalformed}},
      {"two lengths", post + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc", {kMalformed}},
      {"length with blanks",
       post + "Content-Length: 3 \r\n\r\nabc" + next,
       {"POST / 1.1 [Content-Length: 3] body=abc", "GET /next 1.1", kEnd}},
      {"chunk size in hex notation",
       chunked + "0x3\r\nabc\r\n0\r\n\r\n",
       {"POST / 1.1 [Transfer-Encoding: chunked] body=abc" + malformedBody}},
      {"two chunk sizes",
       chunked + "3 4\r\nabc\r\n0\r\n\r\n",
       {"POST / 1.1 [Transfer-Encoding: chunked] body=abc" + malformedBody}},
      {"negative chunk size",
       chunked + "-3\r\nabc\r\n0\r\n\r\n",
       {"POST / 1.1 [Transfer-Encoding: chunked] body=abc" + malformedBody}},
      {"end inside a chunk",
       chunked + "5\r\nab",
       {"POST / 1.1 [Transfer-Encoding: chunked] body=abcab body error: unexpected EOF"}},
      {"end inside a declared length",
       post + "Content-Length: 5\r\n\r\nab",
       {"POST / 1.1 [Content-Length: 5] body=ab body error: unexpected EOF"}},
      {"end before the trailer's empty line",
       chunked + "0\r\nX-T: 1\r\n",
       {"POST / 1.1 [Transfer-Encoding: chunked] body=abc body error: unexpected EOF"}},
      {"trailer fields, trimmed, the forbidden ones dropped",
       chunked +
           "0\r\nX-T: 1 \r\nContent-Length: 5\r\nHost: b\r\nTransfer-Encoding: gzip\r\n"
           "Trailer: X-U\r\nX-U:\t2\t\r\n\r\n" +
           next,
       {"POST / 1.1 [Transfer-Encoding: chunked] body=abc {X-T: 1} {X-U: 2}", "GET /next 1.1",
        kEnd}},
      {"blank before a trailer's colon",
       chunked + "0\r\nX-T : 1\r\n\r\n" + next,
       {"POST / 1.1 [Transfer-Encoding: chunked] body=abc" + malformedBody}},
      {"blank inside a trailer's name",
       chunked + "0\r\nX T: 1\r\n\r\n" + next,
       {"POST / 1.1 [Transfer-Encoding: chunked] body=abc" + malformedBody}},
      {"empty trailer name",
       chunked + "0\r\n: 1\r\n\r\n" + next,
       {"POST / 1.1 [Transfer-Encoding: chunked] body=abc" + malformedBody}},
      {"folded trailer",
       chunked + "0\r\nX-T: 1\r\n 2\r\n\r\n" + next,
       {"POST / 1.1 [Transfer-Encoding: chunked] body=abc" + malformedBody}},
      {"malformed forbidden trailer",
       chunked + "0\r\nHost : b\r\n\r\n" + next,
       {"POST / 1.1 [Transfer-Encoding: chunked] body=abc" + malformedBody}},
      {"bare CR ending the head", "GET / HTTP/1.1\r\nX-A: 1\r\n\rX" + next, {kMalformed}},
      {"bare CR ending a chunk-size line",
       post + "Transfer-Encoding: chunked\r\n\r\n3\rXabc\r\n",
       {"POST / 1.1 [Transfer-Encoding: chunked]" + malformedBody}},
      {"bare CR after chunk data",
       chunked + "1\r\nz\rX0\r\n\r\n" + next,
       {"POST / 1.1 [Transfer-Encoding: chunked] body=abcz" + malformedBody}},
      {"chunk data followed by other bytes than CR LF",
       chunked + "1\r\nzXY0\r\n\r\n" + next,
       {"POST / 1.1 [Transfer-Encoding: chunked] body=abcz" + malformedBody}},
      {"chunk data followed by LF alone",
       chunked + "2\r\nyz\n0\r\n\r\n" + next,
       {"POST / 1.1 [Transfer-Encoding: chunked] body=abcyz" + malformedBody}},
      {"chunk data followed by a NUL and LF",
       chunked + "1\r\nz" + std::string("\0\n", 2) + "0\r\n\r\n" + next,
       {"POST / 1.1 [Transfer-Encoding: chunked] body=abcz" + malformedBody}},
      {"bare CR after a chunk extension",
       chunked + "1;a=b\rXz\r\n0\r\n\r\n" + next,
       {"POST / 1.1 [Transfer-Encoding: chunked] body=abc" + malformedBody}},
      {"bare CR ending the last-chunk line",
       chunked + "0\rX\r\n" + next,
       {"POST / 1.1 [Transfer-Encoding: chunked] body=abc" + malformedBody}},
      {"bare CR ending the trailer section",
       chunked + "0\r\nX-T: 1\r\n\rX" + next,
       {"POST / 1.1 [Transfer-Encoding: chunked] body=abc" + malformedBody}},
      {"CR in chunk data and in a declared body",
       chunked + "2\r\n\rX\r\n0\r\n\r\n" + post + "Content-Length: 2\r\n\r\n\rY" + next,
       {"POST / 1.1 [Transfer-Encoding: chunked] body=abc\rX",
        "POST / 1.1 [Content-Length: 2] body=\rY", "GET /next 1.1", kEnd}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(readAll(row.input, row.input.size()), row.want);
    // A CR and the byte after it now come from different reads, so the rows with a bare CR also
    // cover a reader that has to remember the CR between calls.
    EXPECT_EQ(readAll(row.input, 1), row.want) << "one byte at a time";
  }
}

// The head parsed from what is buffered, without reading: undecided on every prefix, then the
// status that the whole head gives, which stays until the next request; a head that a read
// finishes picks up where the buffered bytes left off.
TEST(RequestReader, ParseHeadFromBufferedBytes) {
  // Each head is decided by its very last byte. The version in the third row can be read long
  // before that, but VersionNotSupported may be reported only once the empty line is complete.
  struct Row {
    std::string head;
    HeadStatus status;
  } rows[] = {
      {"\r\nGET /a?b HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n\r\n", HeadStatus::Ok},
      {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", HeadStatus::Malformed},
      {"GET / HTTP/2.0\r\n\r\n", HeadStatus::VersionNotSupported},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.head);
    // The stream has nothing to give, so whatever parseHead decides comes from the appended bytes
    // alone.
    ScriptedStream stream("", 1);
    RequestReader reader(stream);
    std::optional<HeadStatus> status;
    for (char c : row.head) {
      // Checked before each byte is added, so it covers every proper prefix. A status given too
      // early stops the test here.
      ASSERT_FALSE(status.has_value());
      // The view covers just the loop variable, which changes with the next byte. The reader has
      // to keep its own copy for the target to be right at the end.
      reader.append(std::string_view(&c, 1));
      status = reader.parseHead();
    }
    ASSERT_EQ(status, row.status);
    // Asking again must not consume the head or move on to the next request.
    EXPECT_EQ(reader.parseHead(), row.status);
    if (row.status == HeadStatus::Ok) {
      // The empty line in front of the request is not part of the target, and the query stays
      // attached to the path.
      EXPECT_EQ(reader.head().target, "/a?b");
    }
  }

  // Half buffered, the rest read by readHead.
  std::string head = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";
  // The first nine bytes, "GET /x HT", are appended by hand, which cuts the version in two. The
  // stream holds the rest from "TP/1.1" on and gives it four bytes at a time.
  ScriptedStream stream(head.substr(9), 4);
  RequestReader reader(stream);
  reader.append(head.substr(0, 9));
  EXPECT_EQ(reader.parseHead(), std::nullopt);
  // Starts with a value the test does not accept, so a coroutine that fails before assigning it is
  // noticed although nothing waits for its result.
  HeadStatus status = HeadStatus::End;
  auto read = [&]() -> asio::awaitable<void> { status = co_await reader.readHead(); };
  asio::io_context io;
  asio::co_spawn(io, read(), asio::detached);
  io.run();
  EXPECT_EQ(status, HeadStatus::Ok);
  EXPECT_EQ(reader.head().target, "/x");
  // Stops the test before fields[0] is read from an empty list.
  ASSERT_EQ(reader.head().fields.size(), 1u);
  EXPECT_EQ(reader.head().fields[0].second, "h");
}

TEST(RequestReader, TrailersAreHeldToTheHeadLimit) {
  std::string input = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n";
  // Each line is 4 bytes, and the <= adds one line beyond the quotient, so the total exceeds the
  // limit even when it does not divide evenly. A limit of 10 would give 3 lines, or 12 bytes.
  for (size_t lines = 0; lines <= kMaxHeadBytes / 4; ++lines) input += "a:\r\n";
  // The section is properly ended and its lines are valid, so size is the one thing left to
  // refuse. The error has a text of its own, distinct from the one for malformed framing.
  input += "\r\n";
  EXPECT_EQ(readAll(input, input.size()),
            (std::vector<std::string>{
                "POST / 1.1 [Transfer-Encoding: chunked] body error: request trailers too large"}));
}

}  // namespace
}  // namespace frontd::server
