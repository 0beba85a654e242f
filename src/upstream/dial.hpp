// The upstream client of one forwarded request, dialling through the address cache.
#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "client/transport.hpp"
#include "http/exchanger.hpp"
#include "url/url.hpp"

namespace frontd::upstream {

// A fresh upstream client for one request to target u. When resolver holds an address for u's
// host name (up to its first ":"), every connection goes to that address (dialCached), while
// TLS still checks the name; otherwise the client resolves and connects by itself. May wait
// for a first resolution of the name. Runs on the request's worker.
asio::awaitable<std::unique_ptr<http::Exchanger>> upstreamClient(const url::URL& u);

// Dials ip with the port of the address it is asked for ("host:port"); the host plays no part.
client::DialFunction dialCached(std::string ip);

}  // namespace frontd::upstream
