// Moving bytes between plain TCP connections with splice(2).
#include "http/splice.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/broken_pipe.hpp"
#include "base/open_files.hpp"

namespace frontd::http {

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
// The most asked of one splice(2): the pipe's default capacity.
constexpr size_t kPipeBytes = 64 * 1024;

// Pipes held by the moves of all workers.
std::atomic<uint64_t> pipesOpen{0};

// Both ends of a pipe, closed together; bytes still inside go with it. A pipe only spares a
// copy, while a connection that finds no descriptor is lost: so the pipes of all moves together
// take at most a quarter of the open-files limit, and past that a move copies instead, as it
// does when pipe2(2) fails.
class Pipe {
 public:
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    if (fds_[0] < 0) return;
    ::close(fds_[0]);
    ::close(fds_[1]);
    pipesOpen.fetch_sub(1, std::memory_order_relaxed);
  }
  // The error when no pipe may or can be made.
  std::error_code open() {
    const uint64_t most = openFileLimit() / 8;
    if (pipesOpen.fetch_add(1, std::memory_order_relaxed) >= most) {
      pipesOpen.fetch_sub(1, std::memory_order_relaxed);
      return systemError(EMFILE);
    }
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
      const int error = errno;
      pipesOpen.fetch_sub(1, std::memory_order_relaxed);
      return systemError(error);
    }
    return {};
  }
  int readEnd() const { return fds_[0]; }
  int writeEnd() const { return fds_[1]; }

 private:
  int fds_[2] = {-1, -1};
};

// One splice(2): the bytes moved, 0 at the source's end, or -1 with errno (EINTR retried).
ssize_t spliceOnce(int from, int to, size_t n) {
  ssize_t r;
  do {
    r = ::splice(from, nullptr, to, nullptr, n, kFlags);
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

asio::awaitable<SpliceResult> spliceBytes(TcpStream& from, TcpStream& to, uint64_t n,
                                          Cancellation* cancel, SpliceUntil until) {
  SpliceResult result;
  Pipe pipe;
  if (std::error_code refused = pipe.open()) {
    result.stop = SpliceStop::NoPipe;
    result.ec = refused;
    co_return result;
  }
  // A wait for either socket ends when the request is cancelled: closing the back-end's
  // connection ends a wait on it, but not one on the client's.
  asio::cancellation_signal stopWait;
  Cancellation::Subscription subscription;
  if (cancel) {
    subscription = cancel->onFire([&stopWait] { stopWait.emit(asio::cancellation_type::all); });
  }
  auto stopped = [&] {
    return (cancel && cancel->fired()) || !from.socket().is_open() || !to.socket().is_open();
  };
  uint64_t held = 0;  // taken, not yet given
  bool sourceOpen = true;
  unsigned atOnce = 0;
  while (result.given < n) {
    // Checked before every system call: a closed socket's descriptor may already be another's.
    if (stopped()) {
      result.stop = SpliceStop::Cancelled;
      result.ec = asio::error::operation_aborted;
      co_return result;
    }
    bool moved = false;
    if (sourceOpen && result.taken < n) {
      size_t ask = static_cast<size_t>(std::min<uint64_t>(n - result.taken, kPipeBytes));
      ssize_t r = spliceOnce(from.socket().native_handle(), pipe.writeEnd(), ask);
      if (r > 0) {
        result.taken += static_cast<uint64_t>(r);
        held += static_cast<uint64_t>(r);
        moved = true;
      } else if (r == 0 || !wouldBlock(errno)) {
        sourceOpen = false;
        result.ec = r == 0 ? std::error_code(asio::error::eof) : systemError(errno);
      }
    }
    if (held > 0) {
      ssize_t w = spliceOnce(pipe.readEnd(), to.socket().native_handle(), held);
      if (w > 0) {
        result.given += static_cast<uint64_t>(w);
        held -= static_cast<uint64_t>(w);
        moved = true;
      } else if (w < 0 && !wouldBlock(errno)) {
        const int error = errno;
        if (error == EPIPE) discardBrokenPipeSignal();
        result.stop = SpliceStop::Sink;
        result.ec = systemError(error);
        co_return result;
      }
    }
    if (!sourceOpen && held == 0) {
      result.stop = SpliceStop::Source;
      co_return result;
    }
    if (moved && ++atOnce < TcpStream::kMaxAtOnce) continue;
    atOnce = 0;
    if (moved) {
      auto executor = co_await asio::this_coro::executor;
      co_await asio::post(executor, asio::use_awaitable);
      continue;
    }
    // Bytes held wait for `to`; an empty pipe waits for `from` (a full one that `to` could not
    // take gives EAGAIN on both sides, and waits for `to` too).
    const bool forSink = held > 0;
    if (!forSink && until == SpliceUntil::Drained) {
      result.stop = SpliceStop::Drained;
      co_return result;
    }
    TcpStream& side = forSink ? to : from;
    auto wait = forSink ? asio::ip::tcp::socket::wait_write : asio::ip::tcp::socket::wait_read;
    auto [ec] = co_await side.socket().async_wait(
        wait, asio::bind_cancellation_slot(stopWait.slot(), kTuple));
    // A cancelled wait goes round to the check above.
    if (!ec || ec == asio::error::operation_aborted) continue;
    if (forSink) {
      result.stop = SpliceStop::Sink;
      result.ec = ec;
      co_return result;
    }
    sourceOpen = false;
    result.ec = ec;
  }
  co_return result;
}

}  // namespace frontd::http
