// The upstream client of one forwarded request.
#include "upstream/dial.hpp"

#include "client/dialer.hpp"
#include "client/lookup.hpp"
#include "client/tls_connect.hpp"
#include "upstream/resolver.hpp"

namespace frontd::upstream {

client::DialFunction dialCached(std::string ip) {
  return
      [ip = std::move(ip)](http::Cancellation* cancel, std::string network, std::string address) {
        std::string port = address.substr(address.rfind(':') + 1);
        return client::dial(cancel, std::move(network), client::joinHostPort(ip, port));
      };
}

namespace {

std::string hostName(const url::URL& u) { return u.host.substr(0, u.host.find(':')); }

std::unique_ptr<http::Exchanger> clientDialling(std::string ip) {
  client::TransportOptions options;
  if (!ip.empty()) options.dial = dialCached(std::move(ip));
  return std::make_unique<client::Transport>(std::move(options));
}

}  // namespace

std::unique_ptr<http::Exchanger> storedUpstreamClient(const url::URL& u) {
  // Without a cache (before initResolver, as in unit tests) the client dials by itself.
  if (!resolver) return clientDialling({});
  std::optional<std::string> stored = resolver->firstStored(hostName(u));
  if (!stored) return nullptr;
  return clientDialling(std::move(*stored));
}

asio::awaitable<std::unique_ptr<http::Exchanger>> upstreamClient(const url::URL& u) {
  if (std::unique_ptr<http::Exchanger> stored = storedUpstreamClient(u)) co_return stored;
  // The cache's error only means that the client resolves the name itself.
  auto first = co_await resolver->firstAddress(hostName(u));
  co_return clientDialling(first ? std::move(*first) : std::string());
}

void initClients() {
  client::loadTrustedRoots();
  client::startLookupPool();
}

}  // namespace frontd::upstream
