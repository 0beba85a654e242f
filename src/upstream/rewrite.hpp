// redirPurge: the exchanger that points back-end redirects at the client-facing host.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "http/exchanger.hpp"
#include "http/request.hpp"

namespace frontd::upstream {

// The "Location" value with its first occurrence of targetHost (bytes compared exactly,
// anywhere in the value) replaced by proxyHost; later occurrences stay. An empty targetHost
// matches nothing.
std::string rewriteLocation(std::string_view loc, std::string_view targetHost,
                            std::string_view proxyHost);

// Wraps the request's upstream client. Every final reply that passes has its first "Location"
// value rewritten as its only value (an empty first value leaves "Location" untouched) and
// "Permissions-Policy: interest-cohort=()" as its only policy; status, body and trailers pass
// untouched, and errors pass exactly as the base exchanger gave them. Owned by one request and
// used on its task only.
struct redirPurge : http::Exchanger {
  redirPurge(std::string proxyHost, std::string targetHost,
             std::unique_ptr<http::Exchanger> baseTransport)
      : proxyHost(std::move(proxyHost)),
        targetHost(std::move(targetHost)),
        baseTransport(std::move(baseTransport)) {}

  asio::awaitable<Result<std::unique_ptr<http::UpstreamReply>>> RoundTrip(
      http::Request& r) override;

  std::string proxyHost;   // the request's host value exactly as the client sent it, port included
  std::string targetHost;  // the target URL's host exactly as written, port included
  std::unique_ptr<http::Exchanger> baseTransport;  // the request's upstream client
};

}  // namespace frontd::upstream
