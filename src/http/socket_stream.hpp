// Stream over a TCP socket, and over TLS on a TCP socket.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>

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

// The TLS handshake is done by whoever builds the stream, before wrapping it.
class TlsStream final : public Stream {
 public:
  using Ssl = asio::ssl::stream<asio::ip::tcp::socket>;
  explicit TlsStream(std::unique_ptr<Ssl> ssl) : ssl_(std::move(ssl)) {}
  asio::awaitable<IoResult> readSome(std::span<char> buf) override;
  asio::awaitable<IoResult> writeAll(std::span<const char> data) override;
  asio::awaitable<std::error_code> waitReadable() override;
  void shutdownSend() override;
  void close() override;
  Ssl& ssl() { return *ssl_; }

 private:
  std::unique_ptr<Ssl> ssl_;
};

}  // namespace frontd::http
