// TCP connections to back-ends.
#include "client/dialer.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "client/lookup.hpp"
#include "http/event.hpp"
#include "http/socket_stream.hpp"

namespace frontd::client {

namespace {

using asio::ip::tcp;
using Endpoints = std::vector<tcp::endpoint>;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto kFallbackDelay = std::chrono::milliseconds(300);
constexpr int kKeepAliveSeconds = 15;
constexpr int kKeepAliveProbes = 9;

struct HostPort {
  std::string host;
  uint16_t port = 0;
};

Result<HostPort> splitHostPort(std::string_view address) {
  std::string_view host, port;
  if (address.starts_with('[')) {
    size_t close = address.find(']');
    if (close == std::string_view::npos || address.substr(close + 1, 1) != ":") {
      return Error("missing port in address");
    }
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return Error("missing port in address");
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return Error("invalid port " + std::string(port));
  }
  return HostPort{std::string(host), static_cast<uint16_t>(value)};
}

std::string endpointText(const tcp::endpoint& endpoint) {
  return joinHostPort(endpoint.address().to_string(), std::to_string(endpoint.port()));
}

// Keep-alive probes find a back-end that vanished without a word; failures to set them only
// cost that detection, so they do not fail the dial.
void setConnectionOptions(http::Socket& socket) {
  std::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  int fd = socket.native_handle();
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveSeconds, sizeof kKeepAliveSeconds);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveSeconds, sizeof kKeepAliveSeconds);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbes, sizeof kKeepAliveProbes);
}

// Whether a connect that is in progress has already completed: on loopback the handshake is
// done by the time connect(2) returns, and asking saves a trip through the event loop.
bool connectedAlready(http::Socket& socket) {
  tcp_info info{};
  socklen_t size = sizeof info;
  return getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
         info.tcpi_state == TCP_ESTABLISHED;
}

// Opens socket on a descriptor that socket(2) makes non-blocking itself. Asio's open() makes a
// blocking one and sets O_NONBLOCK with an ioctl(2) before the first operation: a system call
// more per back-end connection. Asio's record of the descriptor is then set as open() and that
// ioctl would have left it: a stream that Asio made non-blocking, not a descriptor assigned
// from elsewhere, which would cost an epoll_ctl(2) more at its close.
std::error_code openNonBlocking(http::Socket& socket, const tcp& protocol) {
  int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return http::systemError(errno);
  std::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  namespace ops = asio::detail::socket_ops;
  http::SocketRecord::of(socket).state_ = ops::stream_oriented | ops::internal_non_blocking;
  return {};
}

// How a connection attempt failed: the step ("socket" or "connect") and the error.
struct DialFailure {
  std::string_view step;
  std::error_code ec;
};

// Starts a non-blocking connect(2): how it ended when it did at once (on loopback the
// handshake is done by the time the call returns), or nothing while it is in progress. Making
// the socket is a step of its own: with no descriptor left, it is what fails.
std::optional<DialFailure> connectNow(http::Socket& socket, const tcp::endpoint& endpoint) {
  if (std::error_code ec = openNonBlocking(socket, endpoint.protocol())) {
    return DialFailure{"socket", ec};
  }
  if (::connect(socket.native_handle(), endpoint.data(), endpoint.size()) == 0) {
    return DialFailure{};
  }
  if (errno != EINPROGRESS) return DialFailure{"connect", {errno, std::system_category()}};
  if (connectedAlready(socket)) return DialFailure{};
  return std::nullopt;
}

// How a connect in progress ended once the socket became writable (a refused connection takes
// this way too).
DialFailure connectOutcome(http::Socket& socket) {
  int error = 0;
  socklen_t size = sizeof error;
  if (getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
  return DialFailure{"connect", {error, std::system_category()}};
}

// stop may be null.
asio::awaitable<Result<http::Socket>> connectOne(tcp::endpoint endpoint, http::Cancellation* stop) {
  if (stop && stop->fired()) co_return canceledError();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  http::Socket socket(http::loopOf(executor));
  std::optional<DialFailure> failed = connectNow(socket, endpoint);
  if (!failed) {
    // Only a wait needs stopping; a connect that settled at once (on loopback, nearly every
    // one) takes no subscription.
    http::Cancellation::Subscription subscription;
    if (stop) {
      subscription = stop->onFire([&socket] {
        std::error_code ignored;
        socket.cancel(ignored);
      });
    }
    auto [waited] = co_await socket.async_wait(http::Socket::wait_write, kTuple);
    failed = waited ? DialFailure{"connect", waited} : connectOutcome(socket);
  }
  if (stop && stop->fired()) co_return canceledError();
  if (failed->ec) {
    co_return Error("dial tcp " + endpointText(endpoint) + ": " + std::string(failed->step) + ": " +
                    systemErrorText(failed->ec));
  }
  setConnectionOptions(socket);
  co_return std::move(socket);
}

// Tries the endpoints in turn; gives the first connection, or the first error. stop may be
// null.
asio::awaitable<Result<http::Socket>> connectSerial(Endpoints endpoints, http::Cancellation* stop) {
  std::optional<Error> firstError;
  for (const tcp::endpoint& endpoint : endpoints) {
    auto connected = co_await connectOne(endpoint, stop);
    if (connected || (stop && stop->fired())) co_return connected;
    if (!firstError) firstError = connected.error();
  }
  co_return *firstError;
}

// The two families' attempts of RFC 6555, each on a task of its own that ends through
// attemptEnded, whatever happened in it. An attempt that connects after the other has won
// leaves its socket here, closed when the last task lets go.
struct Race {
  struct Attempt {
    http::Cancellation stop;
    std::optional<Result<http::Socket>> result;
    std::exception_ptr failure;  // what escaped the attempt's task, for the dial to rethrow
    bool ended = false;
    bool succeeded() const { return result && result->ok(); }
  };
  Attempt primary, fallback;
  http::Event changed;  // an attempt ended, or the dial was cancelled
  bool fallbackStarted = false;

  static void start(const asio::any_io_executor& executor, std::shared_ptr<Race> self,
                    Attempt& attempt, Endpoints endpoints) {
    auto attemptEnded = [self, &attempt](std::exception_ptr e) {
      attempt.failure = e;
      attempt.ended = true;
      self->changed.notify();
    };
    asio::co_spawn(
        executor,
        [&attempt, endpoints = std::move(endpoints)]() -> asio::awaitable<void> {
          attempt.result = co_await connectSerial(endpoints, &attempt.stop);
        },
        std::move(attemptEnded));
  }
};

asio::awaitable<Result<http::Socket>> connectFastest(const Endpoints& endpoints,
                                                     http::Cancellation* cancel) {
  Endpoints primary, fallback;
  bool firstIsV4 = endpoints.front().address().is_v4();
  for (const tcp::endpoint& endpoint : endpoints) {
    (endpoint.address().is_v4() == firstIsV4 ? primary : fallback).push_back(endpoint);
  }
  // One family: nothing to race, no timer to arm.
  if (fallback.empty()) co_return co_await connectSerial(std::move(primary), cancel);
  auto executor = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>();
  http::Cancellation::Subscription subscription;
  if (cancel) {
    subscription = cancel->onFire([race] {
      race->primary.stop.fire();
      race->fallback.stop.fire();
      race->changed.notify();
    });
  }
  Race::start(executor, race, race->primary, std::move(primary));
  asio::steady_timer headStart(executor, kFallbackDelay);
  bool headStartOver = false;
  for (;;) {
    if ((cancel && cancel->fired()) || race->primary.succeeded() || race->fallback.succeeded()) {
      break;
    }
    bool primaryFailed = race->primary.ended;
    if (!race->fallbackStarted) {
      if (primaryFailed || headStartOver) {
        race->fallbackStarted = true;
        Race::start(executor, race, race->fallback, std::move(fallback));
        continue;
      }
      using namespace asio::experimental::awaitable_operators;
      auto woke = co_await (race->changed.wait() || headStart.async_wait(kTuple));
      headStartOver = woke.index() == 1;
      continue;
    }
    if (primaryFailed && race->fallback.ended) break;
    co_await race->changed.wait();
  }
  subscription.reset();
  for (const Race::Attempt* attempt : {&race->primary, &race->fallback}) {
    if (attempt->failure) std::rethrow_exception(attempt->failure);
  }
  if (cancel && cancel->fired()) co_return canceledError();
  bool fallbackWon = !race->primary.succeeded() && race->fallback.succeeded();
  (fallbackWon ? race->primary : race->fallback).stop.fire();
  co_return std::move(*(fallbackWon ? race->fallback : race->primary).result);
}

}  // namespace

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string joined;
  if (host.find(':') != std::string_view::npos) {
    joined.append("[").append(host).append("]");
  } else {
    joined.append(host);
  }
  joined.append(":").append(port);
  return joined;
}

namespace {

asio::awaitable<Result<http::Socket>> failedDial(Error error) { co_return error; }

// The address that host writes, when it is a literal. Only an IPv6 literal holds a colon:
// asio::ip::make_address would try to read every host as one first.
asio::ip::address literalAddress(const std::string& host, std::error_code& notLiteral) {
  if (host.find(':') != std::string::npos) return asio::ip::make_address_v6(host, notLiteral);
  return asio::ip::make_address_v4(host, notLiteral);
}

asio::awaitable<Result<http::Socket>> dialName(http::Cancellation* cancel, std::string context,
                                               HostPort target) {
  // A named job, not a temporary in the co_await expression: g++ 12 destroys such temporaries
  // twice.
  std::function<Result<Addresses>()> job = [host = target.host] { return lookupHost(host); };
  auto found = co_await runOnLookupPool(std::move(job), cancel);
  if (!found) co_return cancel && cancel->fired() ? found.error() : found.error().wrap(context);
  Endpoints endpoints;
  for (const asio::ip::address& a : *found) endpoints.emplace_back(a, target.port);
  co_return co_await connectFastest(endpoints, cancel);
}

}  // namespace

// A plain function, not a coroutine: a literal address, as every cached one is, is dialled by
// the one attempt itself, with no frame of the dial around it, nor address lists, nor frames
// of the race or of the serial attempts.
asio::awaitable<Result<http::Socket>> dial(http::Cancellation* cancel, std::string network,
                                           std::string address) {
  if (network != "tcp") {
    return failedDial(Error("dial " + network + " " + address + ": unknown network"));
  }
  auto target = splitHostPort(address);
  if (!target) return failedDial(target.error().wrap("dial " + network + " " + address));
  std::error_code notLiteral;
  asio::ip::address literal = literalAddress(target->host, notLiteral);
  if (!notLiteral) return connectOne(tcp::endpoint(literal, target->port), cancel);
  return dialName(cancel, "dial " + network, std::move(*target));
}

}  // namespace frontd::client
