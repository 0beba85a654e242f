// Host routing: one cut at the first ".", two exact lookups.
#include "handler/routing.hpp"

#include <string_view>

namespace frontd::handler {

namespace {

// Without a "." find gives npos, and substr then takes the whole host.
std::string_view keyOf(std::string_view host) { return host.substr(0, host.find('.')); }

}  // namespace

std::string key(const http::Request& request) { return std::string(keyOf(request.host)); }

const Endpoint* endpoint(const Config& config, const http::Request& request) {
  const std::string_view host = request.host;
  const std::string_view front = keyOf(host);
  // The domain keeps its leading ".": "a.example.com" splits into "a" and ".example.com". A host
  // without a "." looks up the empty domain.
  const auto inner = config.Domains.find(host.substr(front.size()));
  if (inner == config.Domains.end()) return nullptr;
  const auto found = inner->second.find(front);
  if (found == inner->second.end()) return nullptr;
  return &found->second;
}

}  // namespace frontd::handler
