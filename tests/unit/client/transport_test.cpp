// The HTTP/1.1 client against loopback back-ends scripted by the tests.
#include "client/transport.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "backend.hpp"
#include "client/body_error.hpp"
#include "client/reply_parser.hpp"
#include "http/event.hpp"
#include "url/url.hpp"

namespace frontd::client {
namespace {

using namespace testing;
using asio::ip::tcp;

// A request body handed out in the given pieces.
class PiecesBody final : public http::Body {
 public:
  explicit PiecesBody(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  asio::awaitable<http::IoResult> read(std::span<char> buf) override {
    // The end comes in a read of its own with no bytes, after the last piece has been handed out
    // without an error.
    if (next_ == pieces_.size()) co_return http::IoResult{asio::error::eof, 0};
    // The index moves on whatever part of the piece fits, so a piece should be no longer than the
    // reader's buffer.
    const std::string& piece = pieces_[next_++];
    size_t n = std::min(piece.size(), buf.size());
    std::copy_n(piece.data(), n, buf.data());
    co_return http::IoResult{{}, n};
  }

 private:
  std::vector<std::string> pieces_;
  size_t next_ = 0;
};

// A request body whose client sends ten bytes and then nothing: later reads wait until their
// task is stopped, and closing the body only marks it closed. The stopped wait either goes round
// again unless the body is closed, as an HTTP/2 stream's may, or is followed by one more await
// before the read fails, as a TLS read's is.
class StalledBody final : public http::Body {
 public:
  explicit StalledBody(bool waitsAgain) : waitsAgain_(waitsAgain) {}
  // The first read yields ten bytes at most. A writer that has declared more must read again, and
  // that read waits for good unless it is stopped.
  asio::awaitable<http::IoResult> read(std::span<char> buf) override {
    if (!sent_) {
      sent_ = true;
      size_t n = std::min<size_t>(10, buf.size());
      std::fill_n(buf.data(), n, 'x');
      co_return http::IoResult{{}, n};
    }
    // The flag is looked at only between waits, so close() does not wake a wait that has begun.
    // When waitsAgain_ is set, the body must be closed before the wait is stopped, or the loop
    // starts another one.
    while (!closed_) {
      std::error_code ec = co_await silence_.wait();
      // Since silence_ is never notified, a wait comes back with an error when it is stopped. If
      // waitsAgain_ is set, that error is passed over and closed_ alone decides.
      if (ec && !waitsAgain_) {
        // This suspends once more after the stop, so the task ends only in a later turn of the
        // executor. Whoever stopped it cannot take it as finished at once.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        break;
      }
    }
    co_return http::IoResult{asio::error::operation_aborted, 0};
  }
  void close() override { closed_ = true; }

 private:
  http::Event silence_;  // never notified
  bool waitsAgain_;
  bool sent_ = false;
  bool closed_ = false;
};

// The fixed host keeps the expected heads independent of the back-end's port, which is part of the
// target. The target must parse, as the result is dereferenced unchecked.
http::Request makeRequest(const std::string& target, std::string method = "GET") {
  http::Request request;
  request.method = std::move(method);
  request.url = *url::parse(target);
  request.host = "front.example";
  return request;
}

// A clean end leaves ec empty; after a failure, text still holds what arrived before it.
struct ReadOut {
  std::string text;
  std::error_code ec;
};

// Reads until a read reports an error code of any kind. The end of the body is the expected one
// and is turned into success; others are handed to the caller.
asio::awaitable<ReadOut> readAll(http::Body& body) {
  ReadOut out;
  char buf[4096];
  for (;;) {
    http::IoResult got = co_await body.read(buf);
    // Appended before the error is looked at, because the last bytes may come together with it.
    out.text.append(buf, got.n);
    if (got.ec) {
      if (got.ec != asio::error::eof) out.ec = got.ec;
      co_return out;
    }
  }
}

// Packs the text in a single deflate call. Adding 16 to the window bits, 15 + 16 = 31, makes zlib
// write a gzip header and trailer in place of its own.
std::string gzipped(std::string_view text) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst-case size, so Z_FINISH can complete in one call without a loop
  // that refills the output.
  std::string out(deflateBound(&zs, text.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  // Cuts off the unused zero bytes, which would otherwise follow the gzip member as stray data.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

class TransportTest : public ::testing::Test {
 protected:
  // Declared before backend, which is built on it and so must also be destroyed first.
  asio::io_context io;
  Backend backend{io};
};

TEST_F(TransportTest, SendsBodyAtOnceAndReadsTheReply) {
  // A sized body under "Expect: 100-continue" and a chunked body with its trailer: the
  // back-end sees the whole request before it answers anything.
  struct Row {
    const char* name;
    // As in contentLength, -1 stands for a length that is not known and leads to chunked framing.
    int64_t length;
    std::vector<std::string> pieces;
    std::string expectedBody;
  };
  const std::vector<Row> rows = {
      {"sized", 10, {"hello", "world"}, "helloworld"},
      {"chunked", -1, {"hello", "world"}, "5\r\nhello\r\n5\r\nworld\r\n0\r\nX-Sum: 42\r\n\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string received;
    spawn(io, [&]() -> asio::awaitable<void> {
      tcp::socket peer = co_await backend.accept();
      std::string buffered;
      received = co_await readHead(peer, buffered);
      // The same buffer serves both reads, as a segment may bring the start of the body along with
      // the head. Only after the whole body is in does the back-end write, so a client that held
      // the body back for a 100 reply would leave both sides waiting.
      received += co_await readExactly(peer, buffered, row.expectedBody.size());
      co_await writeText(peer, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Reply: yes\r\n\r\nok");
      EXPECT_TRUE(co_await peerClosed(peer));
    });
    spawn(io, [&]() -> asio::awaitable<void> {
      http::Request request = makeRequest(backend.url() + "/upload?x=1", "POST");
      request.header.add("Expect", "100-continue");
      PiecesBody body(row.pieces);
      // The request holds a bare pointer. The body is declared before the reply, so it is
      // destroyed after it and is still there while the exchange can read from it.
      request.body = &body;
      request.contentLength = row.length;
      // Only chunked framing has a place for a trailer after the body. Its name is also announced
      // in the head, as the expected "Trailer: X-Sum" line shows.
      if (row.length < 0) request.trailer.add("X-Sum", "42");
      Transport transport;
      auto reply = co_await transport.RoundTrip(request);
      EXPECT_TRUE(reply.ok()) << (reply ? "" : reply.error().text());
      // The fatal assertions of gtest use a plain return, which a coroutine does not allow, so the
      // tests check with EXPECT and then leave by co_return.
      if (!reply) co_return;
      EXPECT_EQ((*reply)->status, 200);
      EXPECT_EQ((*reply)->reason, "OK");
      EXPECT_EQ((*reply)->contentLength, 2);
      EXPECT_EQ((*reply)->header.get("X-Reply"), "yes");
      ReadOut out = co_await readAll(*(*reply)->body);
      EXPECT_EQ(out.text, "ok");
      EXPECT_FALSE(out.ec);
    });
    runBounded(io);
    // An io_context that has run out of work stays stopped, and the next row could not run on it
    // without a restart.
    io.restart();
    // The framing fields stand between Host and the request's own fields. The pieces are not
    // merged either: "hello" and "world" go out as two chunks of five bytes.
    std::string framing = row.length < 0 ? "Transfer-Encoding: chunked\r\nTrailer: X-Sum\r\n"
                                         : "Content-Length: 10\r\n";
    EXPECT_EQ(received, "POST /upload?x=1 HTTP/1.1\r\nHost: front.example\r\n" + framing +
                            "Expect: 100-continue\r\nAccept-Encoding: gzip\r\n\r\n" +
                            row.expectedBody);
  }
}

TEST_F(TransportTest, EachRequestGetsItsOwnConnectionClosedAfterTheReply) {
  // Read to the end, or dropped unread: either way the back-end sees the connection close.
  int accepted = 0;
  spawn(io, [&]() -> asio::awaitable<void> {
    // The second connection is accepted only after the first is seen closed, so the two exchanges
    // cannot overlap.
    for (int i = 0; i < 2; ++i) {
      tcp::socket peer = co_await backend.accept();
      ++accepted;
      std::string buffered;
      co_await readHead(peer, buffered);
      co_await writeText(peer, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
      EXPECT_TRUE(co_await peerClosed(peer)) << "connection " << i;
    }
  });
  spawn(io, [&]() -> asio::awaitable<void> {
    // Transport, request and reply are made anew in each pass and destroyed at its end. In the
    // second pass nothing reads the body, so that destruction alone has to close the connection.
    for (bool readBody : {true, false}) {
      Transport transport;
      http::Request request = makeRequest(backend.url());
      auto reply = co_await transport.RoundTrip(request);
      EXPECT_TRUE(reply.ok());
      if (reply && readBody) {
        EXPECT_EQ((co_await readAll(*(*reply)->body)).text, "hello");
      }
    }
  });
  runBounded(io);
  EXPECT_EQ(accepted, 2);
}

TEST_F(TransportTest, AHeadTheSocketCannotTakeAtOnceArrivesWhole) {
  // Far more than loopback's socket buffers hold: the first write takes part of the head, and
  // the rest must follow it exactly, with nothing lost or sent twice.
  const std::string value(8 << 20, 'v');
  std::string received;
  spawn(io, [&]() -> asio::awaitable<void> {
    tcp::socket peer = co_await backend.accept();
    std::string buffered;
    received = co_await readHead(peer, buffered);
    co_await writeText(peer, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  spawn(io, [&]() -> asio::awaitable<void> {
    http::Request request = makeRequest(backend.url());
    request.header.add("X-Big", value);
    Transport transport;
    auto reply = co_await transport.RoundTrip(request);
    EXPECT_TRUE(reply.ok()) << (reply ? "" : reply.error().text());
    if (!reply) co_return;
    EXPECT_EQ((co_await readAll(*(*reply)->body)).text, "ok");
  });
  runBounded(io);
  // Comparing the whole text, and not just its length, also catches a part that was sent again
  // from a wrong offset.
  EXPECT_EQ(received, "GET / HTTP/1.1\r\nHost: front.example\r\nX-Big: " + value +
                          "\r\nAccept-Encoding: gzip\r\n\r\n");
}

TEST_F(TransportTest, UndoesTheGzipItAskedFor) {
  // The text packs into little data but unpacks to 100000 bytes, so readAll with its 4096-byte
  // buffer needs at least 25 reads: decoding has to carry on from one read to the next.
  const std::string text(100000, 'z');
  struct Row {
    const char* name;
    std::string acceptEncoding;  // empty: the client asks for gzip itself
    std::string replyBody;
    std::string expectedBody;
    // When an error is expected, the text is not compared, since some of it may have come out
    // before the fault.
    std::error_code expectedError;
    // Tells whether the client takes on the decoding, which depends on who asked for gzip and not
    // on whether the data is good. Both faulty rows are therefore true as well.
    bool decoded;
  };
  const std::string packed = gzipped(text);
  const std::vector<Row> rows = {
      {"asked by the client", "", packed, text, {}, true},
      {"two members", "", gzipped("ab") + gzipped("cd"), "abcd", {}, true},
      {"asked by the request", "gzip", packed, packed, {}, false},
      {"not gzip at all", "", "plain text", "", BodyError::BadGzip, true},
      {"cut short", "", packed.substr(0, packed.size() / 2), "", BodyError::Truncated, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    spawn(io, [&]() -> asio::awaitable<void> {
      tcp::socket peer = co_await backend.accept();
      std::string buffered;
      co_await readHead(peer, buffered);
      // The length is that of the bytes really sent, so in the "cut short" row the HTTP body is
      // complete and Truncated has to come from the gzip data ending early. The upper-case GZIP
      // shows that the coding's name is matched without regard to case.
      co_await writeText(peer, "HTTP/1.1 200 OK\r\nContent-Encoding: GZIP\r\nContent-Length: " +
                                   std::to_string(row.replyBody.size()) + "\r\n\r\n" +
                                   row.replyBody);
    });
    spawn(io, [&]() -> asio::awaitable<void> {
      http::Request request = makeRequest(backend.url());
      if (!row.acceptEncoding.empty()) request.header.set("Accept-Encoding", row.acceptEncoding);
      Transport transport;
      auto reply = co_await transport.RoundTrip(request);
      EXPECT_TRUE(reply.ok());
      if (!reply) co_return;
      // Once decoded, the body no longer fits the coding and length the back-end declared, so both
      // fields go and contentLength becomes -1. If the request asked for gzip itself, the packed
      // bytes and their fields pass through untouched.
      EXPECT_EQ((*reply)->header.has("Content-Encoding"), !row.decoded);
      EXPECT_EQ((*reply)->header.has("Content-Length"), !row.decoded);
      EXPECT_EQ((*reply)->contentLength,
                row.decoded ? -1 : static_cast<int64_t>(row.replyBody.size()));
      ReadOut out = co_await readAll(*(*reply)->body);
      EXPECT_EQ(out.ec, row.expectedError) << out.ec.message();
      if (!row.expectedError) {
        EXPECT_EQ(out.text, row.expectedBody);
      }
    });
    runBounded(io);
    io.restart();
  }
}

TEST_F(TransportTest, ReportsInformationalRepliesThenGivesTheFinalOne) {
  spawn(io, [&]() -> asio::awaitable<void> {
    tcp::socket peer = co_await backend.accept();
    std::string buffered;
    co_await readHead(peer, buffered);
    // Two interim replies arrive in one write, so what follows the first head must be kept and
    // parsed as the next one.
    co_await writeText(peer,
                       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\n"
                       "Link: </a.css>; rel=preload\r\n\r\n");
    co_await writeText(peer, "HTTP/1.1 204 No Content\r\nX-Final: 1\r\n\r\n");
  });
  std::vector<std::pair<int, std::string>> reported;
  spawn(io, [&]() -> asio::awaitable<void> {
    http::Request request = makeRequest(backend.url());
    // Called once for each interim reply and awaited. The value is copied into a string, so the
    // record does not depend on the header after the call; the 100 reply has no Link and is
    // recorded with an empty one.
    request.onInformational = [&](int status, const http::Header& header) -> asio::awaitable<void> {
      reported.emplace_back(status, std::string(header.get("Link")));
      co_return;
    };
    Transport transport;
    auto reply = co_await transport.RoundTrip(request);
    EXPECT_TRUE(reply.ok());
    if (!reply) co_return;
    EXPECT_EQ((*reply)->status, 204);
    // A 204 reply has no body, so its length is 0 although no Content-Length was sent. The body
    // object is still there and reads as empty.
    EXPECT_EQ((*reply)->contentLength, 0);
    EXPECT_EQ((*reply)->header.get("X-Final"), "1");
    EXPECT_EQ((co_await readAll(*(*reply)->body)).text, "");
  });
  runBounded(io);
  EXPECT_EQ(reported,
            (std::vector<std::pair<int, std::string>>{{100, ""}, {103, "</a.css>; rel=preload"}}));
}

// The Trailer field announces four names, of which two are kept before the body is read: "X Bad"
// is no valid field name because of its space, and Content-Length may not be a trailer.
TEST_F(TransportTest, CollectsTrailersAtTheEndOfAChunkedBody) {
  spawn(io, [&]() -> asio::awaitable<void> {
    tcp::socket peer = co_await backend.accept();
    std::string buffered;
    co_await readHead(peer, buffered);
    co_await writeText(peer,
                       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
                       "Trailer: x-checksum, Content-Length, X Bad,X-Never\r\n\r\n"
                       "3\r\nabc\r\n0\r\nX-Checksum: 9\r\nX-Extra: e\r\nContent-Length: 3\r\n\r\n");
  });
  spawn(io, [&]() -> asio::awaitable<void> {
    http::Request request = makeRequest(backend.url());
    Transport transport;
    auto reply = co_await transport.RoundTrip(request);
    EXPECT_TRUE(reply.ok());
    if (!reply) co_return;
    http::UpstreamReply& r = **reply;
    EXPECT_EQ(r.contentLength, -1);
    EXPECT_EQ(r.trailer.fields().size(), 2u);
    // The entries are indexed next, so a wrong count has to end the coroutine here.
    if (r.trailer.fields().size() != 2) co_return;
    // The name was announced as x-checksum and is stored in its canonical spelling. It has no
    // values until the trailer section itself has been read.
    EXPECT_EQ(r.trailer.fields()[0].name, "X-Checksum");
    EXPECT_TRUE(r.trailer.fields()[0].values.empty());
    // The trailer fills in only when the body is read to its end, so the checks of its values must
    // come after this.
    EXPECT_EQ((co_await readAll(*r.body)).text, "abc");
    EXPECT_EQ(r.trailer.get("X-Checksum"), "9");
    EXPECT_EQ(r.trailer.get("X-Extra"), "e");
    // Announced but never sent: the entry stays, with no values.
    EXPECT_FALSE(r.trailer.values("X-Never")->size());
    // RFC 9110 section 6.5.1: neither announced nor kept.
    EXPECT_FALSE(r.trailer.has("Content-Length"));
    // X-Checksum and X-Never were announced; X-Extra was not, but is kept when it arrives.
    EXPECT_EQ(r.trailer.fields().size(), 3u);
  });
  runBounded(io);
}

TEST_F(TransportTest, AFaultThatComesWithTheHeadFailsTheBody) {
  // The same bytes in one segment or in several: the reply has begun, so its body read fails.
  for (std::string_view fault : {"0x3\r\nabc\r\n0\r\n\r\n", "0\r\nX A: 1\r\n\r\n"}) {
    SCOPED_TRACE(fault);
    spawn(io, [&]() -> asio::awaitable<void> {
      tcp::socket peer = co_await backend.accept();
      std::string buffered;
      co_await readHead(peer, buffered);
      // Sent in one write, so the client may already hold the faulty bytes when it parses the
      // head. RoundTrip must succeed all the same and leave the error to the body.
      co_await writeText(peer, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n" +
                                   std::string(fault));
      EXPECT_TRUE(co_await peerClosed(peer));
    });
    spawn(io, [&]() -> asio::awaitable<void> {
      http::Request request = makeRequest(backend.url());
      Transport transport;
      auto reply = co_await transport.RoundTrip(request);
      EXPECT_TRUE(reply.ok()) << (reply ? "" : reply.error().text());
      if (!reply) co_return;
      ReadOut out = co_await readAll(*(*reply)->body);
      EXPECT_EQ(out.text, "ab");
      EXPECT_EQ(out.ec, BodyError::Malformed) << out.ec.message();
    });
    runBounded(io);
    io.restart();
  }
}

TEST_F(TransportTest, SwitchingProtocolsGivesTheConnectionAsATwoWayBody) {
  spawn(io, [&]() -> asio::awaitable<void> {
    tcp::socket peer = co_await backend.accept();
    std::string buffered;
    co_await readHead(peer, buffered);
    // The first bytes of the new protocol come in the same segment as the head.
    co_await writeText(peer,
                       "HTTP/1.1 101 Switching Protocols\r\nConnection: keep-alive, Upgrade\r\n"
                       "Upgrade: websocket\r\n\r\nhello");
    // The back-end answers only after these four bytes, which shows that the connection carries
    // data both ways after the switch.
    std::string ping = co_await readExactly(peer, buffered, 4);
    co_await writeText(peer, "echo:" + ping);
    EXPECT_TRUE(co_await peerClosed(peer));
  });
  spawn(io, [&]() -> asio::awaitable<void> {
    http::Request request = makeRequest(backend.url());
    request.header.set("Connection", "Upgrade");
    request.header.set("Upgrade", "websocket");
    Transport transport;
    auto reply = co_await transport.RoundTrip(request);
    EXPECT_TRUE(reply.ok());
    if (!reply) co_return;
    EXPECT_EQ((*reply)->status, 101);
    // Takes the connection out of the reply's body, and from then on the caller owns it. The bytes
    // that came in with the head must move along with it.
    std::unique_ptr<http::Stream> connection = (*reply)->body->takeStream();
    EXPECT_NE(connection, nullptr);
    if (!connection) co_return;
    // The connection, its early bytes included, outlives the reply and its exchange.
    reply->reset();
    std::string got;
    char buf[64];
    // A read may return fewer bytes than were sent, so this goes on until all five of "hello" are
    // in or the connection fails.
    while (got.size() < 5) {
      http::IoResult r = co_await connection->readSome(buf);
      got.append(buf, r.n);
      if (r.ec) break;
    }
    EXPECT_EQ(got, "hello");
    co_await connection->writeAll(std::string_view("ping"));
    http::IoResult r = co_await connection->readSome(buf);
    EXPECT_EQ(std::string(buf, r.n), "echo:ping");
    // The back-end is waiting to see the connection close, and the reply that once held it is
    // already gone.
    connection->close();
  });
  runBounded(io);
}

TEST_F(TransportTest, FailuresComeBackAsErrors) {
  struct Row {
    const char* name;
    std::string reply;  // what the back-end sends before it closes
    std::string error;  // the start of the error text
  };
  const std::vector<Row> rows = {
      {"garbage", "SPDY/3 200 OK\r\n\r\n", "malformed HTTP response: "},
      {"closed before the head", "", "connection closed before the reply header arrived"},
      {"header over the limit",
       "HTTP/1.1 200 OK\r\nX-Big: " + std::string(ReplyParser::kMaxHeaderBytes, 'b') + "\r\n\r\n",
       "back-end reply header exceeds 10485760 bytes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    spawn(io, [&]() -> asio::awaitable<void> {
      tcp::socket peer = co_await backend.accept();
      std::string buffered;
      co_await readHead(peer, buffered);
      // The outcome is not looked at, as the client may give up on the oversized header and close
      // before all of it is written. For the empty reply nothing is sent, and the peer socket
      // closes as it goes out of scope.
      co_await asio::async_write(peer, asio::buffer(row.reply), kTuple);
    });
    spawn(io, [&]() -> asio::awaitable<void> {
      http::Request request = makeRequest(backend.url());
      Transport transport;
      auto reply = co_await transport.RoundTrip(request);
      EXPECT_FALSE(reply.ok());
      if (!reply) {
        // Only the start is compared, so a row can leave out the detail that follows "malformed
        // HTTP response: ".
        EXPECT_EQ(reply.error().text().substr(0, row.error.size()), row.error);
      }
    });
    runBounded(io);
    io.restart();
  }
}

TEST_F(TransportTest, RefusedConnectionNamesTheAddress) {
  // Port 0 lets the system pick a free port. The number is read while the acceptor is open, and
  // closing it then leaves a port where nothing listens, so the connection is refused.
  tcp::acceptor closed(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  uint16_t port = closed.local_endpoint().port();
  closed.close();
  spawn(io, [&]() -> asio::awaitable<void> {
    http::Request request = makeRequest("http://127.0.0.1:" + std::to_string(port) + "/");
    Transport transport;
    auto reply = co_await transport.RoundTrip(request);
    EXPECT_FALSE(reply.ok());
    if (!reply) {
      EXPECT_EQ(reply.error().text(),
                "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
    }
  });
  runBounded(io);
}

// The back-end answers before the body has come; the reply's end must not wait for a client that
// sends nothing more.
TEST_F(TransportTest, AnEarlyReplyEndsTheTaskThatWritesTheRequestBody) {
  // Both ways in which StalledBody can take a stop are run, since ending one kind of wait does not
  // prove that the other ends too.
  for (bool waitsAgain : {true, false}) {
    SCOPED_TRACE(waitsAgain ? "a stopped wait goes round again"
                            : "a stopped wait awaits once more");
    spawn(io, [&]() -> asio::awaitable<void> {
      tcp::socket peer = co_await backend.accept();
      std::string buffered;
      co_await readHead(peer, buffered);
      co_await writeText(peer, "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 3\r\n\r\nbig");
      // The connection must close although only ten of the 100000 declared bytes can ever be sent.
      EXPECT_TRUE(co_await peerClosed(peer));
    });
    spawn(io, [&]() -> asio::awaitable<void> {
      http::Request request = makeRequest(backend.url(), "POST");
      // The task that writes the request reads from this object through a bare pointer, so it has
      // to be over before this coroutine's locals are destroyed.
      StalledBody body(waitsAgain);
      request.body = &body;
      // Far more than the ten bytes the body yields, so the writer is still stuck in a read when
      // the reply arrives.
      request.contentLength = 100000;
      Transport transport;
      auto reply = co_await transport.RoundTrip(request);
      EXPECT_TRUE(reply.ok()) << (reply ? "" : reply.error().text());
      if (!reply) co_return;
      EXPECT_EQ((*reply)->status, 413);
      ReadOut out = co_await readAll(*(*reply)->body);
      EXPECT_EQ(out.text, "big");
      EXPECT_FALSE(out.ec);
    });
    // A writer task left waiting would keep io from running out of work, so the time allowed is
    // stated here.
    runBounded(io, std::chrono::seconds(5));
    io.restart();
  }
}

TEST_F(TransportTest, CancellationEndsTheReplyWait) {
  // The request only points to it, so it is declared outside both coroutines and outlives them.
  // The back-end's coroutine fires it once the head has arrived, when the client has nothing left
  // to do but wait for the reply.
  http::Cancellation cancel;
  spawn(io, [&]() -> asio::awaitable<void> {
    tcp::socket peer = co_await backend.accept();
    std::string buffered;
    co_await readHead(peer, buffered);
    // The client goes away while the back-end is still preparing its reply.
    cancel.fire();
    // Cancelling must also close the connection, not just make RoundTrip return.
    EXPECT_TRUE(co_await peerClosed(peer));
  });
  spawn(io, [&]() -> asio::awaitable<void> {
    http::Request request = makeRequest(backend.url());
    request.cancel = &cancel;
    Transport transport;
    auto reply = co_await transport.RoundTrip(request);
    EXPECT_FALSE(reply.ok());
    if (!reply) {
      EXPECT_EQ(reply.error().text(), "request canceled");
    }
  });
  runBounded(io);
}

}  // namespace
}  // namespace frontd::client
