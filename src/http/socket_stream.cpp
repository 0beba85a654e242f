// Streams over TCP sockets.
#include "http/socket_stream.hpp"

#include <sys/ioctl.h>

#include <algorithm>
#include <array>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace frontd::http {

namespace {
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// The most pieces gathered into one write; more are written in several.
constexpr size_t kMaxGathered = 8;
}  // namespace

asio::awaitable<std::error_code> SocketStream::waitReadable() {
  if (holdsInput()) co_return std::error_code();
  auto [ec] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_read, kTuple);
  co_return ec;
}

bool SocketStream::unreadInput() {
  int n = 0;
  return socket_.is_open() && ::ioctl(socket_.native_handle(), FIONREAD, &n) == 0 && n > 0;
}

void SocketStream::shutdownSend() {
  std::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

// close(2) sends the FIN itself, and the socket's pending operations end with
// operation_aborted: a shutdown(2) first would only cost a system call.
void SocketStream::close() {
  std::error_code ignored;
  socket_.close(ignored);
}

asio::awaitable<IoResult> TcpStream::readSome(std::span<char> buf) {
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
  co_return IoResult{ec, n};
}

asio::awaitable<IoResult> TcpStream::writeAll(std::span<const char> data) {
  auto [ec, n] =
      co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()), kTuple);
  co_return IoResult{ec, n};
}

asio::awaitable<IoResult> TcpStream::writeGathered(std::span<const std::span<const char>> pieces) {
  size_t written = 0;
  while (!pieces.empty()) {
    std::array<asio::const_buffer, kMaxGathered> buffers;
    size_t count = std::min(pieces.size(), kMaxGathered);
    for (size_t i = 0; i < count; ++i)
      buffers[i] = asio::buffer(pieces[i].data(), pieces[i].size());
    auto [ec, n] = co_await asio::async_write(
        socket_, std::span<const asio::const_buffer>(buffers.data(), count), kTuple);
    written += n;
    if (ec) co_return IoResult{ec, written};
    pieces = pieces.subspan(count);
  }
  co_return IoResult{{}, written};
}

}  // namespace frontd::http
