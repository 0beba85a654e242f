// Host-name resolution through the operating system.
#include "client/lookup.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>

#include "http/event.hpp"

namespace frontd::client {

namespace {

// getaddrinfo blocks for as long as the system's resolver takes; a few threads keep slow
// lookups from queueing behind each other. The pool lives for the whole process: a lookup
// still blocked at exit must not hold the exit up.
asio::thread_pool& lookupPool() {
  static auto* pool = new asio::thread_pool(4);
  return *pool;
}

std::string lookupErrorText(int rc) {
  if (rc == EAI_NONAME || rc == EAI_NODATA) return "no such host";
  if (rc == EAI_SYSTEM) return systemErrorText(errno);
  std::string text = gai_strerror(rc);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Letters, digits, "-", "_" and ".": what DNS names and hosts-file entries are made of. Other
// names (an empty one, "[::1]") fail without a query going out.
bool mayBeHostName(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!std::isalnum(c) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

asio::ip::address addressOf(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
    return asio::ip::address_v4(bytes);
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  asio::ip::address_v6::bytes_type bytes;
  std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
  return asio::ip::address_v6(bytes, in6->sin6_scope_id);
}

}  // namespace

Result<Addresses> lookupHost(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One entry per address instead of one per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::error_code notLiteral;
  asio::ip::make_address(name, notLiteral);
  int rc = notLiteral && !mayBeHostName(name) ? EAI_NONAME
                                              : getaddrinfo(name.c_str(), nullptr, &hints, &list);
  if (rc != 0) return Error("lookup " + name + ": " + lookupErrorText(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(list, freeaddrinfo);

  Addresses addresses;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    addresses.push_back(addressOf(ai->ai_addr));
  }
  if (addresses.empty()) return Error("lookup " + name + ": no such host");
  return addresses;
}

void startLookupPool() { lookupPool(); }

Error canceledError() { return Error("request canceled"); }

asio::awaitable<Result<Addresses>> runOnLookupPool(std::function<Result<Addresses>()> fn,
                                                   http::Cancellation* cancel) {
  struct Rendezvous {
    http::Event answered;
    std::optional<Result<Addresses>> result;
  };
  auto executor = co_await asio::this_coro::executor;
  auto rendezvous = std::make_shared<Rendezvous>();

  // The pool thread hands its reference on with the answer and keeps none: the event must be
  // touched, and destroyed, only on the caller's thread. The answer counts as work of the
  // caller's event loop until it has been delivered, so that the loop, which the answer is
  // posted to, does not end under it when the caller has stopped waiting.
  auto caller = asio::prefer(executor, asio::execution::outstanding_work.tracked);
  asio::post(lookupPool(), [rendezvous, caller, fn = std::move(fn)]() mutable {
    Result<Addresses> result = fn();
    asio::post(caller, [rendezvous = std::move(rendezvous), result = std::move(result)]() mutable {
      rendezvous->result = std::move(result);
      rendezvous->answered.notify();
    });
  });

  http::Cancellation::Subscription subscription;
  if (cancel) subscription = cancel->onFire([&rendezvous] { rendezvous->answered.notify(); });
  while (!rendezvous->result && !(cancel && cancel->fired())) {
    co_await rendezvous->answered.wait();
  }
  if (!rendezvous->result) co_return canceledError();
  co_return std::move(*rendezvous->result);
}

}  // namespace frontd::client
