// Streams over sockets.
#include "http/socket_stream.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace frontd::http {

namespace {
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
}

asio::awaitable<IoResult> TcpStream::readSome(std::span<char> buf) {
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
  co_return IoResult{ec, n};
}

asio::awaitable<IoResult> TcpStream::writeAll(std::span<const char> data) {
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()), kTuple);
  co_return IoResult{ec, n};
}

asio::awaitable<std::error_code> TcpStream::waitReadable() {
  auto [ec] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_read, kTuple);
  co_return ec;
}

void TcpStream::shutdownSend() {
  std::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

void TcpStream::close() {
  std::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

asio::awaitable<IoResult> TlsStream::readSome(std::span<char> buf) {
  auto [ec, n] = co_await ssl_->async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
  co_return IoResult{ec, n};
}

asio::awaitable<IoResult> TlsStream::writeAll(std::span<const char> data) {
  auto [ec, n] = co_await asio::async_write(*ssl_, asio::buffer(data.data(), data.size()), kTuple);
  co_return IoResult{ec, n};
}

asio::awaitable<std::error_code> TlsStream::waitReadable() {
  // Bytes already inside OpenSSL are readable without the socket: decrypted ones, and records
  // that the engine moved from the socket into its network BIO but SSL has not yet read (a
  // client that pipelines sends several records in one segment).
  SSL* ssl = ssl_->native_handle();
  if (SSL_pending(ssl) > 0 || SSL_has_pending(ssl) || BIO_pending(SSL_get_rbio(ssl)) > 0) {
    co_return std::error_code();
  }
  auto [ec] = co_await ssl_->next_layer().async_wait(asio::ip::tcp::socket::wait_read, kTuple);
  co_return ec;
}

void TlsStream::shutdownSend() {
  // No close_notify: see close().
  std::error_code ignored;
  ssl_->next_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

void TlsStream::close() {
  // No close_notify exchange: the peer learns of the end from the TCP close, and a blocking
  // shutdown here could wait forever on a peer that does not answer.
  std::error_code ignored;
  ssl_->next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  ssl_->next_layer().close(ignored);
}

}  // namespace frontd::http
