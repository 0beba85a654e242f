// The HTTP/1.x server connection whole: the bytes a client sends over a loopback TCP connection
// into startH1Connection, whose handler relays every request to an in-memory back-end through
// the forwarding relay, as a configured endpoint does. The back-end reads the request body to
// its end and answers with a sized reply, a reply with a trailer, a protocol switch into a
// tunnel, or a failure (502); an informational reply may come first. The client writes its
// bytes, ends its sending side, and reads until the server closes: a server that keeps the
// connection open after that hangs, which the fuzzer reports.
//
// Input: a byte for how the client's writes cut its bytes, a byte for the back-end's answers
// (bit 0: a 103 first; bits 1-2: sized, trailer, switch, failure), then the client's bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "fuzz_support.hpp"
#include "http/exchanger.hpp"
#include "http/handler.hpp"
#include "http/socket_stream.hpp"
#include "server/h1_connection.hpp"
#include "upstream/relay.hpp"
#include "url/url.hpp"

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// A back-end reply body in memory; after a 101, the back-end's side of the tunnel.
class BackendBody final : public frontd::http::Body {
 public:
  // text outlives the body (a literal): the tunnel may keep the connection past the body.
  BackendBody(std::string_view text, bool twoWay) : text_(text) {
    if (twoWay) connection_ = std::make_unique<frontd::fuzz::MemoryStream>(text, SIZE_MAX);
  }
  asio::awaitable<frontd::http::IoResult> read(std::span<char> buf) override {
    if (connection_) co_return co_await connection_->readSome(buf);
    size_t n = std::min(buf.size(), text_.size() - taken_);
    std::copy_n(text_.data() + taken_, n, buf.data());
    taken_ += n;
    co_return frontd::http::IoResult{n == 0 ? asio::error::eof : std::error_code(), n};
  }
  void close() override {
    if (connection_) connection_->close();
  }
  std::unique_ptr<frontd::http::Stream> takeStream() override { return std::move(connection_); }

 private:
  std::string text_;
  size_t taken_ = 0;
  std::unique_ptr<frontd::fuzz::MemoryStream> connection_;
};

class MemoryBackend final : public frontd::http::Exchanger {
 public:
  explicit MemoryBackend(uint8_t choices) : choices_(choices) {}

  asio::awaitable<frontd::Result<std::unique_ptr<frontd::http::UpstreamReply>>> RoundTrip(
      frontd::http::Request& request) override {
    if (request.body) {
      char buf[1024];
      while (!(co_await request.body->read(buf)).ec) {
      }
    }
    if (choices_ & 1) {
      frontd::http::Header early;
      early.set("Link", "</style.css>; rel=preload");
      co_await request.onInformational(103, early);
    }
    auto reply = std::make_unique<frontd::http::UpstreamReply>();
    reply->status = 200;
    reply->reason = "OK";
    reply->header.set("Content-Type", "text/plain");
    switch (choices_ >> 1 & 3) {
      case 0:
        reply->header.set("Content-Length", "5");
        reply->contentLength = 5;
        reply->body = std::make_unique<BackendBody>("hello", false);
        break;
      case 1:
        reply->trailer.set("X-Checksum", "7");
        reply->body = std::make_unique<BackendBody>("a body with a trailer", false);
        break;
      case 2:
        reply->status = 101;
        reply->reason = "Switching Protocols";
        reply->header.set("Connection", "Upgrade");
        reply->header.set("Upgrade", std::string(request.header.get("Upgrade")));
        reply->body = std::make_unique<BackendBody>("the back-end's side", true);
        break;
      default:
        co_return frontd::Error("dial tcp 192.0.2.9:8080: connect: connection refused");
    }
    co_return reply;
  }

 private:
  uint8_t choices_;
};

class RelayHandler final : public frontd::http::Handler {
 public:
  explicit RelayHandler(uint8_t choices)
      : backend_(choices), target_(*frontd::url::parse("http://backend.internal:8080/base")) {}
  asio::awaitable<void> ServeHTTP(frontd::http::ReplyWriter& reply,
                                  frontd::http::Request& request) override {
    co_await frontd::upstream::relayRequest(reply, request, backend_, target_);
  }

 private:
  MemoryBackend backend_;
  frontd::url::URL target_;
};

// Writes the input in pieces, then ends the sending side.
asio::awaitable<void> send(asio::ip::tcp::socket& socket, std::string_view input, size_t piece) {
  while (!input.empty()) {
    std::string_view next = input.substr(0, piece);
    input.remove_prefix(next.size());
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(next), kTuple);
    if (ec) co_return;
  }
  std::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

// Reads what the server answers until it closes.
asio::awaitable<void> receive(asio::ip::tcp::socket& socket) {
  char buf[4096];
  while (true) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kTuple);
    if (ec) co_return;
  }
}

// Connects to the server's side, starts the connection on it, then sends and receives at once.
// The waits are the event loop's, which go on through the signals of libFuzzer's timer.
asio::awaitable<void> client(RelayHandler& handler, std::string_view input, size_t piece) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  frontd::http::Acceptor acceptor(frontd::http::loopOf(executor),
                                  {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket socket(executor);
  co_await socket.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  auto serverSide = std::make_unique<frontd::http::TcpStream>(
      co_await acceptor.async_accept(asio::use_awaitable));
  acceptor.close();
  frontd::server::startH1Connection(std::move(serverSide), "127.0.0.1:40000", handler, {});
  co_await (send(socket, input, piece) && receive(socket));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  frontd::fuzz::Input input(data, size);
  const size_t piece = frontd::fuzz::pieceSize(input.byte());
  RelayHandler handler(input.byte());

  frontd::fuzz::runTask(client(handler, input.rest(), piece));
  return 0;
}
