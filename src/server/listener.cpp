// The listening socket and the accept loop.
#include "server/listener.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log.hpp"

namespace frontd::server {

namespace {

using asio::ip::tcp;
// Opens a listening socket from an address text and accepts connections on it from several event
// loops. openListener parses the text and builds the one descriptor, which a Listener owns; each
// ListenerHandle lends that descriptor to an acceptor and takes it back unclosed. acceptLoop hands
// over accepted sockets and sends temporary failures through the shared AcceptBackoff, while any
// other error ends it. Its awaits use kTuple, so errors come back as values instead of exceptions.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

Result<tcp::endpoint> parseListenAddress(const std::string& address) {
  // The last colon splits host from port, so "[::1]:80" gives "[::1]" and "80"; text without a
  // colon is taken as a port alone.
  size_t colon = address.rfind(':');
  std::string_view host =
      colon == std::string::npos ? "" : std::string_view(address).substr(0, colon);
  std::string_view port =
      colon == std::string::npos ? address : std::string_view(address).substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first non-digit, so the end check is what rejects "80x"; the range
  // check rejects 70000 before the cast to 16 bits could wrap it. Port 0 passes.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return Error("listen tcp " + address + ": invalid port");
  }
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  // The unspecified IPv6 address is also what makes openListener ask for a dual-stack socket.
  if (host.empty()) return tcp::endpoint(tcp::v6(), static_cast<unsigned short>(value));
  std::error_code bad;
  // Only literal addresses are accepted; names are not looked up, so "localhost:80" is an error.
  asio::ip::address ip = asio::ip::make_address(host, bad);
  if (bad) return Error("listen tcp " + address + ": no such host");
  return tcp::endpoint(ip, static_cast<unsigned short>(value));
}

// Opens, configures, binds and listens; the error names the failing step. A dual-stack
// socket falls back to IPv4 alone when the kernel has no IPv6.
Result<std::shared_ptr<const Listener>> listenOn(const tcp::endpoint& endpoint, bool dualStack,
                                                 const std::string& address) {
  // Reads errno when called, so it must directly follow the call that failed.
  auto failed = [&](std::string_view step) {
    return Error("listen tcp " + address + ": " + std::string(step) + ": " +
                 systemErrorText(errno));
  };
  int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                    IPPROTO_TCP);
  if (fd < 0) {
    if (dualStack && errno == EAFNOSUPPORT) {
      // Passing false for dualStack limits this to one retry.
      return listenOn(tcp::endpoint(tcp::v4(), endpoint.port()), false, address);
    }
    return failed("socket");
  }
  // From here the Listener owns fd, so each early return below closes it, after the error text has
  // been built from errno.
  auto listener = std::make_shared<const Listener>(fd, endpoint.protocol(), address);
  int on = 1;
  int off = 0;
  // Both options must be set before bind. IPV6_V6ONLY is cleared explicitly because the system's
  // default may be on, which would shut out IPv4 clients.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      (dualStack && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0)) {
    return failed("setsockopt");
  }
  if (::bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
    return failed("bind");
  }
  if (::listen(fd, SOMAXCONN) != 0) return failed("listen");
  return listener;
}

// accept(2) failures that say nothing about the listening socket itself (accept(2), "Error
// handling": the network errors are pending errors of the new connection).
bool temporaryAcceptError(const std::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      // Asio reports system errors in a category of its own.
      return ec.category() == asio::error::get_system_category() ||
             ec.category() == std::system_category() || ec.category() == std::generic_category();
    // Includes the cancellation of an accept (ECANCELED), which therefore ends the accept loop
    // instead of being retried.
    default:
      return false;
  }
}

// Whole seconds are written as such: 1000 ms gives "1s", 640 ms gives "640ms".
std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace

Listener::Listener(int fd, tcp protocol, std::string address)
    : fd_(fd), protocol_(protocol), address_(std::move(address)) {}

Listener::~Listener() { ::close(fd_); }

Result<std::shared_ptr<const Listener>> openListener(const std::string& address) {
  Result<tcp::endpoint> endpoint = parseListenAddress(address);
  if (!endpoint) return endpoint.error();
  bool allAddresses = endpoint->address().is_v6() && endpoint->address().is_unspecified();
  return listenOn(*endpoint, allAddresses, address);
}

Result<ListenerHandle> ListenerHandle::open(std::shared_ptr<const Listener> listener,
                                            asio::io_context& ctx) {
  http::Acceptor acceptor(ctx);
  std::error_code ec;
  acceptor.assign(listener->protocol(), listener->descriptor(), ec);
  if (ec) {
    return Error("listen tcp " + listener->address() + ": epoll_ctl: " + systemErrorText(ec));
  }
  return ListenerHandle(std::move(listener), std::move(acceptor));
}

ListenerHandle::~ListenerHandle() {
  std::error_code ignored;
  // Without the release, the acceptor's destructor would close the descriptor that other workers
  // still accept on. A moved-from handle has no open acceptor and skips this. listener_ is still
  // alive here, so the descriptor is still open.
  if (acceptor_.is_open()) acceptor_.release(ignored);
}

std::string addressText(const tcp::endpoint& endpoint) {
  asio::ip::address ip = endpoint.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  }
  std::string port = std::to_string(endpoint.port());
  if (ip.is_v6()) return "[" + ip.to_string() + "]:" + port;
  return ip.to_string() + ":" + port;
}

std::chrono::milliseconds acceptRetryDelay(int failures) {
  std::chrono::milliseconds delay(5);
  // One failure gives 5 ms, four give 40 ms, and nine reach 1280 ms, cut to 1 s below. Stopping at
  // 1 s also keeps a long run of failures from overflowing the delay.
  for (int i = 1; i < failures && delay < std::chrono::seconds(1); ++i) delay *= 2;
  return std::min<std::chrono::milliseconds>(delay, std::chrono::seconds(1));
}

AcceptBackoff::Wait AcceptBackoff::failed(
    Clock::time_point now, const std::function<void(std::chrono::milliseconds)>& onRound) {
  std::lock_guard lock(mutex_);
  // A failure within a round joins it without being counted. If a round starts at 0 ms and ends at
  // 5 ms, a worker failing at 3 ms waits until 5 ms and logs nothing; a failure at 5 ms or later
  // starts a 10 ms round.
  if (now < roundEnd_) return Wait{roundEnd_, std::nullopt};
  // Relaxed order is enough because writes to failures_ happen under mutex_; it is atomic for the
  // unlocked read in succeeded.
  int failures = failures_.load(std::memory_order_relaxed) + 1;
  failures_.store(failures, std::memory_order_relaxed);
  std::chrono::milliseconds delay = acceptRetryDelay(failures);
  roundEnd_ = now + delay;
  if (onRound) onRound(delay);
  return Wait{roundEnd_, delay};
}

void AcceptBackoff::succeeded() {
  if (failures_.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard lock(mutex_);
  failures_.store(0, std::memory_order_relaxed);
  // Ending the round too makes the next failure start a new 5 ms round instead of joining the old
  // one. Workers already waiting keep the time they were given.
  roundEnd_ = Clock::time_point();
}

// The peer's address comes with the accept itself, so no getpeername(2) is needed.
asio::awaitable<Error> acceptLoop(http::Acceptor& acceptor, AcceptBackoff& backoff,
                                  ConnectionStarter serveConnection) {
  asio::steady_timer retry(acceptor.get_executor());
  std::string local = addressText(acceptor.local_endpoint());
  tcp::endpoint peer;
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(peer, kTuple);
    if (!ec) {
      backoff.succeeded();
      std::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      // peer is overwritten by the next accept, so its text is made now. The loop accepts again
      // only once serveConnection returns.
      serveConnection(std::move(socket), addressText(peer));
      continue;
    }
    std::string text = "accept tcp " + local + ": " + systemErrorText(ec);
    if (!temporaryAcceptError(ec)) co_return Error(text);
    AcceptBackoff::Wait wait =
        backoff.failed(AcceptBackoff::Clock::now(), [&](std::chrono::milliseconds delay) {
          logLine("http: Accept error: " + text + "; retrying in " + durationText(delay));
        });
    // An absolute time lets workers that failed at different moments of a round wake at its common
    // end.
    retry.expires_at(wait.until);
    co_await retry.async_wait(kTuple);
  }
}

}  // namespace frontd::server
