// Streams over TCP sockets.
#include "http/socket_stream.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace frontd::http {

namespace {
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// The most pieces gathered into one write; more are written in several.
constexpr size_t kMaxGathered = 8;

// An errno value as Asio reports it, so that callers compare it with asio::error values.
std::error_code systemError(int value) {
  return std::error_code(value, asio::error::get_system_category());
}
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

bool TcpStream::mayTryAtOnce() {
  if (!socket_.is_open() || atOnce_ == kMaxAtOnce) return false;
  ++atOnce_;
  return true;
}

asio::awaitable<IoResult> TcpStream::readSome(std::span<char> buf) {
  if (readFilled_ && !buf.empty() && mayTryAtOnce()) {
    ssize_t n;
    do {
      n = ::recv(socket_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      readFilled_ = static_cast<size_t>(n) == buf.size();
      co_return IoResult{{}, static_cast<size_t>(n)};
    }
    readFilled_ = false;
    if (n == 0) co_return IoResult{asio::error::eof, 0};
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return IoResult{systemError(errno), 0};
  }
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
  atOnce_ = 0;
  readFilled_ = !ec && n == buf.size();
  co_return IoResult{ec, n};
}

asio::awaitable<IoResult> TcpStream::writeAll(std::span<const char> data) {
  const std::span<const char> pieces[] = {data};
  co_return co_await writeGathered(pieces);
}

asio::awaitable<IoResult> TcpStream::writeGathered(std::span<const std::span<const char>> pieces) {
  size_t written = 0;
  while (!pieces.empty()) {
    size_t count = std::min(pieces.size(), kMaxGathered);
    std::array<iovec, kMaxGathered> vectors;
    size_t size = 0;
    for (size_t i = 0; i < count; ++i) {
      vectors[i] = iovec{const_cast<char*>(pieces[i].data()), pieces[i].size()};
      size += pieces[i].size();
    }
    pieces = pieces.subspan(count);
    size_t sent = 0;
    if (size > 0 && mayTryAtOnce()) {
      msghdr message{};
      message.msg_iov = vectors.data();
      message.msg_iovlen = count;
      ssize_t n;
      do {
        n = ::sendmsg(socket_.native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      } while (n < 0 && errno == EINTR);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        co_return IoResult{systemError(errno), written};
      }
      sent = n < 0 ? 0 : static_cast<size_t>(n);
      written += sent;
      if (sent == size) continue;
    }
    // What the socket did not take at once: the pieces from the first one not sent whole.
    std::array<asio::const_buffer, kMaxGathered> rest;
    size_t restCount = 0;
    for (size_t i = 0; i < count; ++i) {
      size_t skip = std::min(sent, vectors[i].iov_len);
      sent -= skip;
      if (skip < vectors[i].iov_len) {
        rest[restCount++] = asio::buffer(static_cast<const char*>(vectors[i].iov_base) + skip,
                                         vectors[i].iov_len - skip);
      }
    }
    auto [ec, n] = co_await asio::async_write(
        socket_, std::span<const asio::const_buffer>(rest.data(), restCount), kTuple);
    atOnce_ = 0;
    written += n;
    if (ec) co_return IoResult{ec, written};
  }
  co_return IoResult{{}, written};
}

}  // namespace frontd::http
