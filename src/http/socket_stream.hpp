// Streams over TCP sockets: plain (TcpStream) and TLS (TlsStream, in tls_stream.hpp).
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/bind_allocator.hpp>
#include <asio/detail/reactor_op.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>

#include "http/socket.hpp"
#include "http/stream.hpp"

namespace frontd::http {

// Allocates an operation at its own size. Asio's per-thread recycling hands an operation the
// larger block the previous one left (an accept's, say); for a wait that lasts as long as a
// connection idles, that block would be held all that time.
template <class T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() = default;
  template <class U>
  ExactAllocator(const ExactAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, size_t n) { ::operator delete(p, n * sizeof(T)); }
  bool operator==(const ExactAllocator&) const = default;
};

// For the socket calls made without Asio: an errno value as Asio reports it, so that callers
// compare it with asio::error values; and whether a non-blocking call failed only because it
// would have had to wait.
std::error_code systemError(int value);
bool wouldBlock(int error);

// Asio's record of a socket (its descriptor, state flags and reactor registration), which Asio
// keeps in a protected member of the socket: for the few places that do what its public
// interface cannot (queueing a ReadinessWait, a socket made non-blocking by socket(2)). Tied
// to Asio 1.22's detail interface.
struct SocketRecord : Socket {
  static auto& of(Socket& socket) { return (socket.*&SocketRecord::impl_).get_implementation(); }
};

class SocketStream;

// A wait for input queued on the socket's reactor without re-arming the descriptor
// (socket_stream.cpp tells why that is sound). Completes with the error that ended the wait,
// none once input or the peer's end has come. It has no field of its own, so that a parked
// connection's wait is no larger than Asio's operation record and the callback.
class ReadinessWait : public asio::detail::reactor_op {
 protected:
  explicit ReadinessWait(func_type complete) : reactor_op(std::error_code(), &perform, complete) {}

 private:
  friend class SocketStream;
  static status perform(reactor_op* base);
};

// A ReadinessWait that calls ready(ec) as it completes, or drops ready uncalled when the
// event loop is destroyed with the wait still queued.
template <class Ready>
class ReadyCall final : public ReadinessWait {
 public:
  explicit ReadyCall(Ready ready) : ReadinessWait(&complete), ready_(std::move(ready)) {}

 private:
  static void complete(void* owner, asio::detail::scheduler_operation* base, const std::error_code&,
                       size_t) {
    std::unique_ptr<ReadyCall> self(static_cast<ReadyCall*>(base));
    std::error_code ec = self->ec_;
    Ready ready = std::move(self->ready_);
    self.reset();
    if (owner) std::move(ready)(ec);
  }

  Ready ready_;
};

// A stream that owns a connected TCP socket. Besides the Stream operations it can wait for
// input without a task, which is how an idle connection waits.
class SocketStream : public Stream {
 public:
  Socket& socket() { return socket_; }

  asio::awaitable<std::error_code> waitReadable() final;
  // Calls ready(ec) once a read would not block (ec as waitReadable's), with no task, frame or
  // buffer held meanwhile: waiting costs the socket and ready. Seldom, ready comes with
  // nothing to read yet (a wake-up left over from input already read): the caller then waits
  // again. ready runs on the socket's worker and never inside this call; it is destroyed
  // uncalled if that worker's event loop is destroyed first.
  template <class Ready>
  void whenReadable(Ready ready);
  // Whether the kernel holds bytes from the peer that nothing has read yet.
  bool unreadInput();

  void shutdownSend() final;
  // Neither side's TLS close_notify is exchanged: the peer learns of the end from the TCP
  // close, and waiting for its answer could wait for ever on a peer that gives none.
  void close() final;

 protected:
  explicit SocketStream(Socket socket) : socket_(std::move(socket)) {}
  // Whether input already inside the stream (taken from the socket, not yet read) makes a
  // read succeed without waiting on the socket.
  virtual bool holdsInput() const { return false; }

  Socket socket_;

 private:
  friend class ReadinessWait;
  // Queues wait, which owns itself from then on, on the socket's reactor.
  void startWait(ReadinessWait* wait);
};

// Reads and writes make their system call at once where it is likely to succeed (a write; a
// read after one that filled its buffer) and wait on the event loop only when it would block.
// Asio posts even an operation that completed at once and polls its reactor before running the
// completion: one epoll_wait(2) and an operation's allocation and dispatch for every read and
// write that found the socket ready. A stream whose operations keep completing at once goes
// through the event loop every kMaxAtOnce of them, so that the worker's other connections run.
class TcpStream final : public SocketStream {
 public:
  explicit TcpStream(Socket socket) : SocketStream(std::move(socket)) {}
  asio::awaitable<IoResult> readSome(std::span<char> buf) override;
  asio::awaitable<IoResult> writeAll(std::span<const char> data) override;
  std::optional<IoResult> writeNow(std::span<const char> data) override;
  // One sendmsg(2) for all the pieces when the socket takes them at once.
  asio::awaitable<IoResult> writeGathered(std::span<const std::span<const char>> pieces) override;
  TcpStream* plain() override { return this; }
  // Reads what the socket holds, without waiting: nothing when it holds nothing. For the read
  // after a readiness wait, which a wake-up left over from input already read can end.
  std::optional<IoResult> readNow(std::span<char> buf);
  // Writes what the socket takes of the pieces (at most 8), without waiting: the bytes taken,
  // none when it would block, or the error.
  IoResult writeGatheredNow(std::span<const std::span<const char>> pieces);

  static constexpr unsigned kMaxAtOnce = 8;

 private:
  // Whether the next operation may try its system call before any wait, counting it if so.
  bool mayTryAtOnce();

  // Input is likely waiting: the last read filled its buffer. The next read then tries its
  // system call before any wait.
  bool inputLikely_ = false;

  unsigned atOnce_ = 0;  // operations in a row that completed without the event loop
};

template <class Ready>
void SocketStream::whenReadable(Ready ready) {
  if (holdsInput()) {
    asio::post(socket_.get_executor(),
               [ready = std::move(ready)]() mutable { std::move(ready)(std::error_code()); });
    return;
  }
  startWait(new ReadyCall<Ready>(std::move(ready)));
}

}  // namespace frontd::http
