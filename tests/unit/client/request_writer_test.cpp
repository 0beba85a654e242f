// The request head as it leaves for the back-end.
#include "client/request_writer.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>

#include "url/url.hpp"

namespace frontd::client {
namespace {

// The parsed URL is dereferenced without a check, so every target must be one that url::parse
// accepts. The host differs from the hosts in the targets, which lets a row show that the Host
// field comes from request.host and not from the URL.
http::Request makeRequest(std::string method, std::string_view target) {
  http::Request request;
  request.method = std::move(method);
  request.url = *url::parse(target);
  request.host = "front.example:8443";
  return request;
}

// Each row compares the whole head byte for byte, so the order of the fields counts as well.
// Fields that share a name are gathered where the first of them stood: X-B 2, X-A 1, X-B 3 goes
// out as X-B: 2, X-B: 3, X-A: 1. An empty User-Agent is left out entirely.
TEST(RequestHead, LineFieldsAndGzip) {
  struct Row {
    const char* name;
    std::string method;
    const char* target;
    // A vector of pairs keeps both the order and the repeated names, which a map would lose.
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
    // A second value must join the first one under the same name, so the fields are added and not
    // set.
    for (const auto& [name, value] : row.fields) request.header.add(name, value);
    // The answer of addsGzip goes straight into requestHead, so a row checks the decision and its
    // effect together: Accept-Encoding: gzip either closes the head or is missing from it.
    EXPECT_EQ(requestHead(request, addsGzip(request)), row.head);
  }
}

// With request.host empty, the Host field takes the URL's host with its port, backend:81. Passing
// false keeps Accept-Encoding out whatever addsGzip would say of this GET.
TEST(RequestHead, HostFallsBackToTheUrlHost) {
  http::Request request = makeRequest("GET", "http://backend:81/");
  request.host.clear();
  EXPECT_EQ(requestHead(request, false), "GET / HTTP/1.1\r\nHost: backend:81\r\n\r\n");
}

// Keeps what is written, and whether it was closed.
class RecordingStream final : public http::Stream {
 public:
  asio::awaitable<http::IoResult> readSome(std::span<char>) override {
    co_return http::IoResult{asio::error::eof, 0};
  }
  // Takes the whole span and never fails, so an error in the table below can come only from the
  // body.
  asio::awaitable<http::IoResult> writeAll(std::span<const char> data) override {
    written.append(data.data(), data.size());
    co_return http::IoResult{{}, data.size()};
  }
  asio::awaitable<std::error_code> waitReadable() override { co_return std::error_code(); }
  void close() override { closed = true; }

  std::string written;
  bool closed = false;
};

// Gives its pieces one read at a time; the last one's error ends the body.
class ScriptedBody final : public http::Body {
 public:
  // Bytes and an error can come in the same read: {"de", eof} is two last bytes and the end at
  // once, so the reader has to use the bytes before it acts on the error.
  struct Piece {
    std::string data;
    std::error_code ec;
  };
  explicit ScriptedBody(std::deque<Piece> pieces) : pieces_(std::move(pieces)) {}
  asio::awaitable<http::IoResult> read(std::span<char> buf) override {
    // Running out of pieces counts as a clean end, so a row needs an explicit error only to break
    // the body off or to end it together with its last bytes.
    if (pieces_.empty()) co_return http::IoResult{asio::error::eof, 0};
    Piece piece = std::move(pieces_.front());
    pieces_.pop_front();
    // The piece is copied whole, so buf must have room for it; the longest one here is three
    // bytes.
    std::copy(piece.data.begin(), piece.data.end(), buf.begin());
    co_return http::IoResult{piece.ec, piece.data.size()};
  }

 private:
  std::deque<Piece> pieces_;
};

// A body that breaks off must not reach the back-end as a whole request: no last chunk, no
// declared length made up with an end of input, and no connection left to answer on.
TEST(WriteBody, EndsWholeBodiesAndClosesOnBrokenOnes) {
  const std::error_code eof = asio::error::eof;
  const std::error_code malformed = std::make_error_code(std::errc::protocol_error);
  struct Row {
    const char* name;
    // A length of -1 means unknown and selects chunked framing; 5 is a declared length that the
    // pieces have to add up to.
    int64_t contentLength;
    std::deque<ScriptedBody::Piece> pieces;
    const char* written;
    const char* error;  // empty: success
  } rows[] = {
      {"chunked", -1, {{"abc", {}}, {"de", eof}}, "3\r\nabc\r\n2\r\nde\r\n0\r\nX-T: 1\r\n\r\n", ""},
      {"chunked, malformed",
       -1,
       {{"abc", {}}, {"", malformed}},
       "3\r\nabc\r\n",
       "read request body: protocol error"},
      {"chunked, cut with bytes",
       -1,
       {{"abc", malformed}},
       "3\r\nabc\r\n",
       "read request body: protocol error"},
      {"sized", 5, {{"abc", {}}, {"de", {}}}, "abcde", ""},
      {"sized, ended short",
       5,
       {{"abc", {}}, {"", eof}},
       "abc",
       "request body shorter than its declared length 5"},
      {"sized, malformed", 5, {{"abc", malformed}}, "abc", "read request body: protocol error"},
  };
  // The rows are not const because the pieces are moved out of them, so each row can be run only
  // once.
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    RecordingStream stream;
    ScriptedBody body(std::move(row.pieces));
    http::Header trailer;
    // Every row passes a trailer, but it may show up only after the last chunk of a whole chunked
    // body. Sized and broken bodies must leave no trace of it.
    trailer.add("X-T", "1");
    Result<void> sent;
    asio::io_context io;
    std::exception_ptr thrown;
    // The coroutine works on references to this pass's locals. Nothing in it waits for an outside
    // event, so io.run() takes it to its end before they go out of scope.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          sent = co_await writeBody(stream, body, row.contentLength, trailer);
        },
        [&](std::exception_ptr e) { thrown = e; });
    io.run();
    // Checked first, because after an exception sent would still hold its initial value and the
    // checks below would mean nothing.
    ASSERT_FALSE(thrown);
    EXPECT_EQ(stream.written, row.written);
    EXPECT_EQ(sent ? "" : sent.error().text(), row.error);
    // The stream must be closed exactly when writing failed: the two whole bodies leave it open
    // for the reply, the four broken ones do not.
    EXPECT_EQ(stream.closed, !sent);
  }
}

}  // namespace
}  // namespace frontd::client
