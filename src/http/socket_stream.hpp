// Stream over a TCP socket.
#pragma once

#include <asio/ip/tcp.hpp>

#include "http/stream.hpp"

namespace frontd::http {

class TcpStream final : public Stream {
 public:
  explicit TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  asio::awaitable<IoResult> readSome(std::span<char> buf) override;
  asio::awaitable<IoResult> writeAll(std::span<const char> data) override;
  asio::awaitable<std::error_code> waitReadable() override;
  void shutdownSend() override;
  void close() override;
  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
};

}  // namespace frontd::http
