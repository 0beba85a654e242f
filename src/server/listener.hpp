// The listening socket and the accept loop that each worker runs on it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "http/socket.hpp"

namespace frontd::server {

// The listening socket, opened without an event loop. Every worker accepts on it through a
// ListenerHandle on its own event loop: the one descriptor is registered with each worker's
// reactor instead of being duplicated, so serving needs one listening descriptor however many
// workers run. It is closed when the last reference to it goes.
class Listener {
 public:
  // Takes ownership of fd, a listening socket of protocol; address names it in errors and log
  // lines: the text it was opened for, or its local address when it was passed to the process.
  Listener(int fd, asio::ip::tcp protocol, std::string address);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int descriptor() const { return fd_; }
  const asio::ip::tcp& protocol() const { return protocol_; }
  const std::string& address() const { return address_; }

 private:
  int fd_;
  asio::ip::tcp protocol_;
  std::string address_;
};

// Opens a listening socket on address ("host:port" or ":port"; no host means every local
// address, IPv6 and IPv4 on one dual-stack socket, or IPv4 alone without IPv6). Errors read
// like "listen tcp :80: bind: permission denied".
Result<std::shared_ptr<const Listener>> openListener(const std::string& address);

// One worker's acceptor on the listening socket, on the event loop of ctx: it registers the
// listener's descriptor with ctx's reactor, which must not watch it yet, and lets go of it
// when destroyed without closing it, keeping the listener alive meanwhile. Errors read like
// "listen tcp :80: epoll_ctl: cannot allocate memory".
class ListenerHandle {
 public:
  static Result<ListenerHandle> open(std::shared_ptr<const Listener> listener,
                                     asio::io_context& ctx);
  ListenerHandle(ListenerHandle&&) = default;
  ListenerHandle& operator=(ListenerHandle&&) = delete;
  ~ListenerHandle();

  http::Acceptor& acceptor() { return acceptor_; }

 private:
  ListenerHandle(std::shared_ptr<const Listener> listener, http::Acceptor acceptor)
      : listener_(std::move(listener)), acceptor_(std::move(acceptor)) {}
  std::shared_ptr<const Listener> listener_;
  http::Acceptor acceptor_;
};

// The address as text for log lines: "127.0.0.1:5000", "[::1]:5000"; IPv4-mapped IPv6
// addresses are written as IPv4.
std::string addressText(const asio::ip::tcp::endpoint& endpoint);

// The wait before the next accept after `failures` temporary failures in a row (one or more):
// 5 ms, doubling, at most 1 s.
std::chrono::milliseconds acceptRetryDelay(int failures);

// The back-off after temporary accept failures, shared by the workers that accept on one
// listener so that they wait and log as one accept loop would: a failure starts a round that is
// logged and waited out by every worker that fails meanwhile; the next failure after it starts
// the next round with twice the wait (acceptRetryDelay); a success anywhere starts afresh.
// Thread-safe; a success costs one relaxed load unless failures came before it.
class AcceptBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  struct Wait {
    Clock::time_point until;                         // when to accept again
    std::optional<std::chrono::milliseconds> round;  // set when this failure starts a round
  };
  // onRound(wait) is called when the failure starts a round, under the lock, so that the
  // rounds' log lines come in their order.
  Wait failed(Clock::time_point now,
              const std::function<void(std::chrono::milliseconds)>& onRound = nullptr);
  void succeeded();

 private:
  std::mutex mutex_;
  std::atomic<int> failures_{0};
  Clock::time_point roundEnd_;
};

// Accepts connections for ever on acceptor, each into a socket on the acceptor's own
// io_context, and gives it to serveConnection with the client's address (called on the
// accepting task). Temporary failures (out of descriptors or memory, a connection aborted
// before it was accepted) are logged as "http: Accept error: ...; retrying in ..." for each
// round of backoff and retried after its wait; any other ends the loop with its error. Every
// worker runs one such loop on its own ListenerHandle. Allocates no descriptor but the
// accepted connections' own.
using ConnectionStarter = std::function<void(http::Socket, std::string remoteAddr)>;
asio::awaitable<Error> acceptLoop(http::Acceptor& acceptor, AcceptBackoff& backoff,
                                  ConnectionStarter serveConnection);

}  // namespace frontd::server
