// A loopback back-end driven by the test, one coroutine per scripted connection, on the same
// io_context as the client under test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace frontd::client::testing {

inline constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Runs the tasks spawned on io until all are done, failing the test when they take longer
// than the bound or throw.
inline void runBounded(asio::io_context& io,
                       std::chrono::seconds bound = std::chrono::seconds(20)) {
  io.run_for(bound);
  EXPECT_TRUE(io.stopped()) << "tasks still running after " << bound.count() << " s";
}

// Spawns a coroutine lambda; asio keeps the lambda, and so its captures, alive while it runs.
template <class Lambda>
void spawn(asio::io_context& io, Lambda task) {
  asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

class Backend {
 public:
  explicit Backend(asio::io_context& io)
      : acceptor_(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url(std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port());
  }
  asio::awaitable<asio::ip::tcp::socket> accept() {
    co_return co_await acceptor_.async_accept(asio::use_awaitable);
  }

 private:
  asio::ip::tcp::acceptor acceptor_;
};

// Reads up to and including the blank line that ends a request head.
template <class Stream>
asio::awaitable<std::string> readHead(Stream& stream, std::string& buffered) {
  auto [ec, n] =
      co_await asio::async_read_until(stream, asio::dynamic_buffer(buffered), "\r\n\r\n", kTuple);
  EXPECT_FALSE(ec) << ec.message();
  if (ec) co_return std::string();
  std::string head = buffered.substr(0, n);
  buffered.erase(0, n);
  co_return head;
}

// Reads exactly n more bytes after what is buffered.
template <class Stream>
asio::awaitable<std::string> readExactly(Stream& stream, std::string& buffered, size_t n) {
  if (buffered.size() < n) {
    auto [ec, got] = co_await asio::async_read(stream, asio::dynamic_buffer(buffered),
                                               asio::transfer_exactly(n - buffered.size()), kTuple);
    EXPECT_FALSE(ec) << ec.message();
  }
  std::string out = buffered.substr(0, n);
  buffered.erase(0, std::min(n, buffered.size()));
  co_return out;
}

template <class Stream>
asio::awaitable<void> writeText(Stream& stream, std::string_view text) {
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(text), kTuple);
  EXPECT_FALSE(ec) << ec.message();
}

// True when the peer has closed the connection: the next read ends (eof or reset) at once.
template <class Stream>
asio::awaitable<bool> peerClosed(Stream& stream) {
  char byte;
  auto [ec, n] = co_await stream.async_read_some(asio::buffer(&byte, 1), kTuple);
  co_return ec&& n == 0;
}

}  // namespace frontd::client::testing
