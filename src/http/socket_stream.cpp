// Streams over TCP sockets.
#include "http/socket_stream.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

#include <asio/detail/reactor.hpp>
#include <asio/error.hpp>
#include <asio/execution/context.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/query.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace frontd::http {

namespace {
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// The most pieces gathered into one write; more are written in several.
constexpr size_t kMaxGathered = 8;

// The system calls made at once are plain functions, so that what they need stays on the
// stack: in a coroutine frame it would grow the blocks that Asio's per-thread recycling hands
// on to the frames of long waits, such as an idle tunnel's.
//
// A read that does not wait: its result, or nothing when it would block.
std::optional<IoResult> receiveNow(int fd, std::span<char> buf) {
  ssize_t n;
  do {
    n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) return IoResult{{}, static_cast<size_t>(n)};
  if (n == 0) return IoResult{asio::error::eof, 0};
  if (wouldBlock(errno)) return std::nullopt;
  return IoResult{systemError(errno), 0};
}

// A gathered write that does not wait: the bytes the socket took (none when it would block),
// or the error.
IoResult sendNow(int fd, std::span<const std::span<const char>> pieces) {
  std::array<iovec, kMaxGathered> vectors;
  for (size_t i = 0; i < pieces.size(); ++i) {
    vectors[i] = iovec{const_cast<char*>(pieces[i].data()), pieces[i].size()};
  }
  msghdr message{};
  message.msg_iov = vectors.data();
  message.msg_iovlen = pieces.size();
  ssize_t n;
  do {
    n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return IoResult{{}, static_cast<size_t>(n)};
  if (wouldBlock(errno)) return IoResult{{}, 0};
  return IoResult{systemError(errno), 0};
}

size_t sizeOf(std::span<const std::span<const char>> pieces) {
  size_t size = 0;
  for (std::span<const char> piece : pieces) size += piece.size();
  return size;
}

// The pieces less their first `sent` bytes, as buffers for the write that waits.
size_t unsent(std::span<const std::span<const char>> pieces, size_t sent,
              std::array<asio::const_buffer, kMaxGathered>& rest) {
  size_t count = 0;
  for (std::span<const char> piece : pieces) {
    size_t skip = std::min(sent, piece.size());
    sent -= skip;
    if (skip < piece.size()) rest[count++] = asio::buffer(piece.data() + skip, piece.size() - skip);
  }
  return count;
}

}  // namespace

// The reactor registers a socket once, edge-triggered, and keeps for each kind of operation a
// flag that input may be waiting unseen: set by every wake-up of the descriptor, cleared by
// Asio only at the end of the input. Asio's own readiness wait ignores the flag and re-arms the
// descriptor (epoll_ctl(2)) every time it is queued, a system call per parked request. This
// wait is queued the way a read is: while the flag is set (nearly always), after a one-byte
// peek that finds nothing, made under the descriptor's lock, so that input coming after it
// brings a wake-up that finds the wait queued; once queued, it completes at the wake-up
// without looking at the socket. Input that a read took may have brought a wake-up that the
// event loop had taken from epoll but not yet handed to the descriptor: handed over once the
// next wait is queued, it ends that wait with nothing to read.
//
// While it is being queued, the wait's byte count (which it completes without: no bytes are
// read) holds the descriptor plus one; zero once queued.
ReadinessWait::status ReadinessWait::perform(reactor_op* base) {
  if (base->bytes_transferred_ == 0) return done;
  const int fd = static_cast<int>(base->bytes_transferred_ - 1);
  char byte;
  ssize_t n;
  do {
    n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n < 0 && wouldBlock(errno) ? not_done : done;
}

// Only the worker's thread runs its reactor: nothing else touches the descriptor's state.
void SocketStream::startWait(ReadinessWait* wait) {
  auto& reactor = asio::use_service<asio::detail::reactor>(
      asio::query(socket_.get_executor(), asio::execution::context));
  auto& impl = SocketRecord::of(socket_);
  wait->bytes_transferred_ = static_cast<size_t>(impl.socket_) + 1;
  reactor.start_op(asio::detail::reactor::read_op, impl.socket_, impl.reactor_data_, wait, false,
                   true);
  // The wait completes on this worker's event loop, never inside start_op: it is still there.
  wait->bytes_transferred_ = 0;
}

std::error_code systemError(int value) {
  return std::error_code(value, asio::error::get_system_category());
}

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

asio::awaitable<std::error_code> SocketStream::waitReadable() {
  if (holdsInput()) co_return std::error_code();
  auto [ec] = co_await socket_.async_wait(Socket::wait_read, kTuple);
  co_return ec;
}

bool SocketStream::unreadInput() {
  int n = 0;
  return socket_.is_open() && ::ioctl(socket_.native_handle(), FIONREAD, &n) == 0 && n > 0;
}

void SocketStream::shutdownSend() {
  std::error_code ignored;
  socket_.shutdown(Socket::shutdown_send, ignored);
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

std::optional<IoResult> TcpStream::readNow(std::span<char> buf) {
  std::optional<IoResult> got = receiveNow(socket_.native_handle(), buf);
  inputLikely_ = got && got->n == buf.size();
  return got;
}

IoResult TcpStream::writeGatheredNow(std::span<const std::span<const char>> pieces) {
  return sendNow(socket_.native_handle(), pieces.first(std::min(pieces.size(), kMaxGathered)));
}

asio::awaitable<IoResult> TcpStream::readSome(std::span<char> buf) {
  if (inputLikely_ && !buf.empty() && mayTryAtOnce()) {
    if (std::optional<IoResult> got = readNow(buf)) co_return *got;
  }
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
  atOnce_ = 0;
  inputLikely_ = !ec && n == buf.size();
  co_return IoResult{ec, n};
}

std::optional<IoResult> TcpStream::writeNow(std::span<const char> data) {
  if (data.empty() || !mayTryAtOnce()) return std::nullopt;
  return sendNow(socket_.native_handle(), {&data, 1});
}

asio::awaitable<IoResult> TcpStream::writeAll(std::span<const char> data) {
  size_t sent = 0;
  if (std::optional<IoResult> now = writeNow(data)) {
    if (now->ec || now->n == data.size()) co_return *now;
    sent = now->n;
  }
  auto [ec, n] = co_await asio::async_write(
      socket_, asio::buffer(data.data() + sent, data.size() - sent), kTuple);
  atOnce_ = 0;
  co_return IoResult{ec, sent + n};
}

asio::awaitable<IoResult> TcpStream::writeGathered(std::span<const std::span<const char>> pieces) {
  size_t written = 0;
  while (!pieces.empty()) {
    std::span<const std::span<const char>> batch =
        pieces.first(std::min(pieces.size(), kMaxGathered));
    pieces = pieces.subspan(batch.size());
    size_t sent = 0;
    if (mayTryAtOnce()) {
      IoResult now = sendNow(socket_.native_handle(), batch);
      if (now.ec) co_return IoResult{now.ec, written};
      sent = now.n;
      written += sent;
      if (sent == sizeOf(batch)) continue;
    }
    std::array<asio::const_buffer, kMaxGathered> rest;
    size_t restCount = unsent(batch, sent, rest);
    auto [ec, n] = co_await asio::async_write(
        socket_, std::span<const asio::const_buffer>(rest.data(), restCount), kTuple);
    atOnce_ = 0;
    written += n;
    if (ec) co_return IoResult{ec, written};
  }
  co_return IoResult{{}, written};
}

}  // namespace frontd::http
