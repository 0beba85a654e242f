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

asio::awaitable<std::unique_ptr<http::Exchanger>> upstreamClient(const url::URL& u) {
  std::string name = u.host.substr(0, u.host.find(':'));
  std::string ip;
  // Without a cache (before initResolver, as in unit tests) the client dials by itself.
  if (resolver) {
    if (std::optional<std::string> stored = resolver->firstStored(name)) {
      ip = std::move(*stored);
    } else {
      // The cache's error only means that the client resolves the name itself.
      auto first = co_await resolver->firstAddress(name);
      if (first) ip = std::move(*first);
    }
  }
  client::TransportOptions options;
  if (!ip.empty()) options.dial = dialCached(std::move(ip));
  co_return std::make_unique<client::Transport>(std::move(options));
}

void initClients() {
  client::loadTrustedRoots();
  client::startLookupPool();
}

}  // namespace frontd::upstream
