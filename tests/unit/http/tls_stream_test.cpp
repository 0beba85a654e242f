// TlsStream against itself over loopback: a server stream with a throwaway certificate and a
// client stream that does not verify it.
#include "http/tls_stream.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ssl/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "loop_fairness.hpp"

namespace frontd::http {
namespace {

using asio::ip::tcp;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

class TlsStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/frontd-tls-stream-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    std::string make = "cd " + dir +
                       " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1"
                       " -nodes -days 2 -subj /CN=localhost -keyout key.pem -out cert.pem";
    ASSERT_EQ(std::system(("(" + make + ") >/dev/null 2>&1").c_str()), 0);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir); }

  void SetUp() override {
    SSL_CTX_use_certificate_chain_file(serverCtx, (dir + "/cert.pem").c_str());
    SSL_CTX_use_PrivateKey_file(serverCtx, (dir + "/key.pem").c_str(), SSL_FILETYPE_PEM);
  }
  void TearDown() override {
    SSL_CTX_free(serverCtx);
    SSL_CTX_free(clientCtx);
  }

  // Connects a client stream to a server stream over loopback and runs both handshakes.
  asio::awaitable<void> connectPair() {
    http::Acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    http::Socket near(io);
    co_await near.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    http::Socket far = co_await acceptor.async_accept(asio::use_awaitable);
    client = TlsStream::make(std::move(near), clientCtx, TlsStream::Side::Client).value();
    server = TlsStream::make(std::move(far), serverCtx, TlsStream::Side::Server).value();
    auto clientSide = [this]() -> asio::awaitable<void> {
      std::error_code ec = co_await client->handshake();
      EXPECT_FALSE(ec) << ec.message();
    };
    asio::co_spawn(io, clientSide(), asio::detached);
    std::error_code ec = co_await server->handshake();
    EXPECT_FALSE(ec) << ec.message();
  }

  void run(asio::awaitable<void> task) {
    asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    io.run_for(std::chrono::seconds(20));
    EXPECT_TRUE(io.stopped()) << "tasks still running after 20 s";
  }

  static inline std::string dir;
  asio::io_context io;
  SSL_CTX* serverCtx = SSL_CTX_new(TLS_server_method());
  SSL_CTX* clientCtx = SSL_CTX_new(TLS_client_method());
  std::unique_ptr<TlsStream> client;
  std::unique_ptr<TlsStream> server;
};

// More than the sockets hold, so that writes wait for the reader (WANT_WRITE) and partial
// writes go on where they stopped.
TEST_F(TlsStreamTest, CarriesLargeWritesWhole) {
  std::string sent(4 << 20, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 4096);
  std::string received;
  run([&]() -> asio::awaitable<void> {
    co_await connectPair();
    auto writer = [&]() -> asio::awaitable<void> {
      IoResult wrote = co_await client->writeAll(sent);
      EXPECT_FALSE(wrote.ec);
      EXPECT_EQ(wrote.n, sent.size());
      // A FIN after the data: closing would reset the connection, as the client has not read
      // the server's session tickets.
      client->shutdownSend();
    };
    asio::co_spawn(io, writer(), asio::detached);
    char buf[5000];
    while (true) {
      IoResult got = co_await server->readSome(buf);
      received.append(buf, got.n);
      if (got.ec) {
        // The client ends without close_notify.
        EXPECT_EQ(got.ec, asio::ssl::error::stream_truncated) << got.ec.message();
        break;
      }
    }
  }());
  EXPECT_TRUE(received == sent) << received.size() << " of " << sent.size() << " bytes";
}

// Records that arrived together are readable from the session without the socket becoming
// readable again.
TEST_F(TlsStreamTest, WaitReadableSeesRecordsHeldInTheSession) {
  run([&]() -> asio::awaitable<void> {
    co_await connectPair();
    std::string first = "first", second = "second";
    co_await client->writeAll(first);
    co_await client->writeAll(second);
    co_await asio::steady_timer(io, std::chrono::milliseconds(50)).async_wait(kTuple);
    std::string got;
    char buf[5];
    while (got.size() < first.size() + second.size()) {
      std::error_code ready = co_await server->waitReadable();
      EXPECT_FALSE(ready);
      IoResult r = co_await server->readSome(buf);
      EXPECT_FALSE(r.ec);
      got.append(buf, r.n);
    }
    EXPECT_EQ(got, "firstsecond");
    // close_notify is a clean end.
    SSL_shutdown(client->nativeHandle());
    IoResult end = co_await server->readSome(buf);
    EXPECT_EQ(end.ec, asio::error::eof);
  }());
}

// Reads served from records already in the session never wait on the socket; a handler posted
// meanwhile must still run after at most kMaxAtOnce of them.
TEST_F(TlsStreamTest, ReadsThatNeverWaitStillLetTheLoopRunOthers) {
  run([&]() -> asio::awaitable<void> {
    co_await connectPair();
    std::string sent(64 * 1024, 'r');
    IoResult wrote = co_await client->writeAll(sent);
    EXPECT_FALSE(wrote.ec);
    char buf[1024];
    IoResult first = co_await server->readSome(buf);
    EXPECT_FALSE(first.ec);
    int reads = co_await testing::readsBeforePostedHandler(io, *server, sent.size() - first.n);
    EXPECT_GE(reads, 0);
    EXPECT_LE(reads, static_cast<int>(TcpStream::kMaxAtOnce));
  }());
}

// readNow takes every record the session already holds in one call. The start of a record
// whose rest has not come is no input: a wait then waits for the socket, and ends once the
// rest arrives.
TEST_F(TlsStreamTest, ReadNowTakesHeldRecordsAndAWaitAwaitsARecordsRest) {
  run([&]() -> asio::awaitable<void> {
    co_await connectPair();
    co_await client->writeAll(std::string_view("first"));
    co_await client->writeAll(std::string_view("second"));
    co_await asio::steady_timer(io, std::chrono::milliseconds(50)).async_wait(kTuple);
    char buf[64];
    std::optional<IoResult> both = server->readNow(buf);
    EXPECT_TRUE(both && !both->ec);
    EXPECT_EQ(both ? std::string_view(buf, both->n) : "", "firstsecond");
    EXPECT_FALSE(server->readNow(buf));
    EXPECT_FALSE(server->readWantsWrite());

    // One record, its bytes taken from the client's session and sent in two pieces.
    SSL* ssl = client->nativeHandle();
    BIO* record = BIO_new(BIO_s_mem());
    SSL_set0_wbio(ssl, record);
    size_t written = 0;
    EXPECT_EQ(SSL_write_ex(ssl, "partial", 7, &written), 1);
    char* bytes = nullptr;
    size_t size = static_cast<size_t>(BIO_get_mem_data(record, &bytes));
    int fd = client->socket().native_handle();
    EXPECT_EQ(::send(fd, bytes, size / 2, 0), static_cast<ssize_t>(size / 2));
    co_await asio::steady_timer(io, std::chrono::milliseconds(50)).async_wait(kTuple);
    EXPECT_FALSE(server->readNow(buf));
    bool woken = false;
    server->whenReadable([&woken](std::error_code ec) {
      EXPECT_FALSE(ec);
      woken = true;
    });
    co_await asio::steady_timer(io, std::chrono::milliseconds(50)).async_wait(kTuple);
    EXPECT_FALSE(woken) << "woken by the start of a record";
    EXPECT_EQ(::send(fd, bytes + size / 2, size - size / 2, 0),
              static_cast<ssize_t>(size - size / 2));
    for (int turn = 0; turn < 200 && !woken; ++turn) {
      co_await asio::steady_timer(io, std::chrono::milliseconds(10)).async_wait(kTuple);
    }
    EXPECT_TRUE(woken);
    std::optional<IoResult> rest = server->readNow(buf);
    EXPECT_TRUE(rest && !rest->ec);
    EXPECT_EQ(rest ? std::string_view(buf, rest->n) : "", "partial");
  }());
}

// A write to a peer that has reset the connection fails with an error (no SIGPIPE).
TEST_F(TlsStreamTest, WriteToAResetPeerFails) {
  run([&]() -> asio::awaitable<void> {
    co_await connectPair();
    ::linger reset{1, 0};
    setsockopt(client->socket().native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    client->close();
    co_await asio::steady_timer(io, std::chrono::milliseconds(50)).async_wait(kTuple);
    std::string data(1 << 16, 'x');
    IoResult first = co_await server->writeAll(data);
    IoResult second = co_await server->writeAll(data);
    EXPECT_TRUE(first.ec || second.ec);
  }());
}

}  // namespace
}  // namespace frontd::http
