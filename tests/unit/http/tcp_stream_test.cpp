// TcpStream over loopback: the reads and writes it makes at once must deliver what the event
// loop's would, and must not keep the loop from its other work.
#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "http/socket_stream.hpp"
#include "loop_fairness.hpp"

namespace frontd::http {
namespace {

using asio::ip::tcp;

class TcpStreamTest : public ::testing::Test {
 protected:
  // Connects two streams over loopback.
  asio::awaitable<void> connectPair() {
    http::Acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    http::Socket near(io);
    co_await near.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    a = std::make_unique<TcpStream>(std::move(near));
    b = std::make_unique<TcpStream>(co_await acceptor.async_accept(asio::use_awaitable));
  }

  void run(asio::awaitable<void> task) {
    asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    io.run_for(std::chrono::seconds(20));
    EXPECT_TRUE(io.stopped()) << "tasks still running after 20 s";
  }

  // Reads from b until size bytes have come or the stream ends.
  asio::awaitable<std::string> readUpTo(size_t size, size_t chunk) {
    std::string got;
    std::vector<char> buf(chunk);
    while (got.size() < size) {
      IoResult r = co_await b->readSome(buf);
      got.append(buf.data(), r.n);
      if (r.ec) break;
    }
    co_return got;
  }

  asio::io_context io;
  std::unique_ptr<TcpStream> a;
  std::unique_ptr<TcpStream> b;
};

std::string pattern(size_t size, char seed) {
  std::string s(size, '\0');
  std::iota(s.begin(), s.end(), seed);
  return s;
}

// Far more than the socket buffers hold: the sends made at once stop part-way through a piece,
// and the rest must follow in order.
TEST_F(TcpStreamTest, GatheredWriteLargerThanTheSocketBuffersArrivesWholeAndInOrder) {
  // Outside the tasks, the writer's closure too: the writer may still be finishing once the
  // reader has every byte.
  const std::string first = pattern(3'000'000, 'a'), second = "x", third = pattern(5'000'007, '0');
  const std::string want = first + second + third;
  IoResult written;
  auto writer = [&]() -> asio::awaitable<void> {
    const std::span<const char> pieces[] = {first, second, third};
    written = co_await a->writeGathered(pieces);
  };
  run([&]() -> asio::awaitable<void> {
    co_await connectPair();
    asio::co_spawn(io, writer(), asio::detached);
    std::string got = co_await readUpTo(want.size(), 16 * 1024);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
  }());
  EXPECT_FALSE(written.ec) << written.ec.message();
  EXPECT_EQ(written.n, want.size());
}

// A reader whose every read fills its buffer never has to wait; a handler posted meanwhile must
// still run after at most kMaxAtOnce of its reads.
TEST_F(TcpStreamTest, ReadsThatNeverWaitStillLetTheLoopRunOthers) {
  run([&]() -> asio::awaitable<void> {
    co_await connectPair();
    const std::string sent = pattern(256 * 1024, 'k');
    IoResult w = co_await a->writeAll(sent);
    EXPECT_FALSE(w.ec);
    std::vector<char> buf(1024);
    IoResult first = co_await b->readSome(buf);  // the whole of it is there by now
    EXPECT_EQ(first.n, buf.size());
    int reads = co_await testing::readsBeforePostedHandler(io, *b, sent.size() - first.n);
    EXPECT_GE(reads, 0);
    EXPECT_LE(reads, static_cast<int>(TcpStream::kMaxAtOnce));
  }());
}

TEST_F(TcpStreamTest, ReadAtOnceSeesTheEndOfTheStream) {
  run([&]() -> asio::awaitable<void> {
    co_await connectPair();
    const std::string sent = pattern(3000, 'e');
    IoResult w = co_await a->writeAll(sent);
    EXPECT_FALSE(w.ec);
    a->close();
    // 1000-byte reads: each fills its buffer, so the reads after the first are made at once,
    // down to the one that finds the end.
    std::string got = co_await readUpTo(sent.size() + 1, 1000);
    EXPECT_EQ(got, sent);
    std::vector<char> buf(1000);
    IoResult end = co_await b->readSome(buf);
    EXPECT_EQ(end.ec, asio::error::eof);
    EXPECT_EQ(end.n, 0u);
  }());
}

// whenReadable as an awaitable: the error it completed with.
asio::awaitable<std::error_code> readable(SocketStream& stream) {
  constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(kTuple), void(std::error_code)>(
      [&stream](auto handler) {
        stream.whenReadable(
            [handler = std::move(handler)](std::error_code ec) mutable { std::move(handler)(ec); });
      },
      kTuple);
  co_return ec;
}

// Lets the event loop turn a few times, polling its reactor in between.
asio::awaitable<void> letLoopTurn(asio::io_context& io) {
  for (int i = 0; i < 4; ++i) co_await asio::post(io, asio::use_awaitable);
}

// A parked connection's wait comes right after a read that drained the socket, and the next
// request may come before it, or after it, with the event loop's wake-up for it taken before
// the wait or not: the wait must end in every case, and the read made at once after it get the
// request. A wake-up left over from input already read may end one wait early, with nothing
// to read; the connection then waits again, so a second wait must do. The first request is
// there before the first wait, as one sent with the connect.
TEST_F(TcpStreamTest, ReadinessWaitAfterADrainingReadSeesInputWheneverItComes) {
  enum class Next { AfterTheWait, BeforeTheWait, BeforeTheWaitWakeUpTaken };
  for (Next next : {Next::AfterTheWait, Next::BeforeTheWait, Next::BeforeTheWaitWakeUpTaken}) {
    SCOPED_TRACE(static_cast<int>(next));
    io.restart();
    run([&]() -> asio::awaitable<void> {
      co_await connectPair();
      std::vector<char> buf(1024);
      for (int request = 0; request < 3; ++request) {
        const std::string sent = "request " + std::to_string(request);
        bool later = request > 0 && next == Next::AfterTheWait;
        if (!later) {
          IoResult w = co_await a->writeAll(sent);
          EXPECT_FALSE(w.ec);
        }
        if (request > 0 && next == Next::BeforeTheWaitWakeUpTaken) {
          EXPECT_FALSE(co_await b->waitReadable());
        }
        std::optional<IoResult> got;
        for (int wait = 0; wait < 2 && !got; ++wait) {
          std::optional<std::error_code> waited;
          b->whenReadable([&waited](std::error_code ec) { waited = ec; });
          if (later) {
            if (wait == 0) co_await letLoopTurn(io);
            if (!waited) {
              IoResult w = co_await a->writeAll(sent);
              EXPECT_FALSE(w.ec);
              later = false;
            }
          }
          while (!waited) co_await asio::post(io, asio::use_awaitable);
          EXPECT_FALSE(*waited);
          got = b->readNow(buf);  // shorter than the buffer: it drains the socket
        }
        EXPECT_TRUE(got) << "nothing to read after two waits";
        if (!got) co_return;
        EXPECT_FALSE(got->ec);
        EXPECT_EQ(std::string(buf.data(), got->n), sent);
      }
      a->close();
      EXPECT_FALSE(co_await readable(*b)) << "the peer's end makes the socket readable";
      IoResult end = co_await b->readSome(buf);
      EXPECT_EQ(end.ec, asio::error::eof);
    }());
  }
}

// The last bytes and the peer's close come together, so one wake-up brings both and the read
// after it returns the bytes alone: the end is still to be read, with no wake-up to come for it,
// and the wait after that read must end at once (a reset likewise).
TEST_F(TcpStreamTest, ReadinessWaitAfterAShortReadSeesAnEndThatCameWithTheBytes) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    io.restart();
    run([&]() -> asio::awaitable<void> {
      co_await connectPair();
      IoResult w = co_await a->writeAll(std::string_view("GET / HTTP/1.1\r\nX-Half: "));
      EXPECT_FALSE(w.ec);
      if (reset) a->socket().set_option(http::Socket::linger(true, 0));
      a->close();
      co_await letLoopTurn(io);
      std::vector<char> buf(1024);
      EXPECT_FALSE(co_await readable(*b));
      std::optional<IoResult> got = b->readNow(buf);
      EXPECT_TRUE(got && !got->ec && got->n > 0);
      EXPECT_FALSE(co_await readable(*b)) << "the end makes the socket readable";
      IoResult end = co_await b->readSome(buf);
      EXPECT_TRUE(end.ec);
    }());
  }
}

TEST_F(TcpStreamTest, ReadinessWaitEndsWithAbortedWhenCancelled) {
  run([&]() -> asio::awaitable<void> {
    co_await connectPair();
    asio::post(io, [&] { b->socket().cancel(); });
    EXPECT_EQ(co_await readable(*b), asio::error::operation_aborted);
  }());
}

// The callback owns a parked connection: destroyed uncalled with the event loop, it frees it.
TEST(ReadinessWaitTest, LoopDestroyedFirstDropsTheCallbackUncalled) {
  auto owned = std::make_shared<int>(0);
  bool called = false;
  {
    asio::io_context io;
    http::Acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    http::Socket near(io);
    near.connect(acceptor.local_endpoint());
    TcpStream far(acceptor.accept());
    far.whenReadable([held = owned, &called](std::error_code) { called = true; });
    io.poll();
  }
  EXPECT_FALSE(called);
  EXPECT_EQ(owned.use_count(), 1);
}

}  // namespace
}  // namespace frontd::http
