// redirPurge: reply rewriting around the upstream client.
#include "upstream/rewrite.hpp"

namespace frontd::upstream {

std::string rewriteLocation(std::string_view loc, std::string_view targetHost,
                            std::string_view proxyHost) {
  std::string out(loc);
  // An empty needle would "match" at the start and prefix every redirect with the proxy host.
  if (targetHost.empty()) return out;
  if (size_t at = out.find(targetHost); at != std::string::npos) {
    out.replace(at, targetHost.size(), proxyHost);
  }
  return out;
}

asio::awaitable<Result<std::unique_ptr<http::UpstreamReply>>> redirPurge::RoundTrip(
    http::Request& r) {
  auto result = co_await baseTransport->RoundTrip(r);
  if (!result) co_return result;
  http::Header& header = result.value()->header;
  if (std::string_view loc = header.get("Location"); !loc.empty()) {
    header.set("Location", rewriteLocation(loc, targetHost, proxyHost));
  }
  header.set(http::CanonicalName("Permissions-Policy"), http::FixedValue("interest-cohort=()"));
  co_return result;
}

}  // namespace frontd::upstream
