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
// upstreamClient(u) when it need not wait, as a plain function; null when the address cache
// holds nothing for u's host name yet. A coroutine frame less for nearly every request.
std::unique_ptr<http::Exchanger> storedUpstreamClient(const url::URL& u);

// Makes what every upstream client shares, each once per process: the TLS library's
// configuration and the system's trusted roots, read from their files, and the lookup pool's
// threads. Called once at start-up, before serving: a first request that found no descriptor
// free for the files would leave the roots empty for the life of the process, and a request
// should not have to start threads. Without it (unit tests) the first request makes them.
void initClients();

// Dials ip with the port of the address it is asked for ("host:port"); the host plays no part.
client::DialFunction dialCached(std::string ip);

}  // namespace frontd::upstream
