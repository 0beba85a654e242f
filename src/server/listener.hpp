// The listening socket and the accept loop that each worker runs on it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "base/error.hpp"

namespace frontd::server {

// Opens a listening socket on address ("host:port" or ":port"; no host means every local
// address, IPv6 and IPv4 on one dual-stack socket, or IPv4 alone without IPv6). Errors read
// like "listen tcp :80: bind: permission denied".
Result<asio::ip::tcp::acceptor> openListener(asio::io_context& ctx, const std::string& address);

// Another handle on the listening socket for the event loop of ctx (a duplicate descriptor,
// so each worker accepts on the one socket with its own acceptor). Errors read like "listen tcp
// :80: dup: too many open files".
Result<asio::ip::tcp::acceptor> shareListener(asio::ip::tcp::acceptor& listener,
                                              asio::io_context& ctx, const std::string& address);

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
// worker runs one such loop on its own handle of the listening socket.
using ConnectionStarter = std::function<void(asio::ip::tcp::socket, std::string remoteAddr)>;
asio::awaitable<Error> acceptLoop(asio::ip::tcp::acceptor& acceptor, AcceptBackoff& backoff,
                                  ConnectionStarter serveConnection);

}  // namespace frontd::server
