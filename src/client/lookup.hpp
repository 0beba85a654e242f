// Host-name resolution through the operating system, kept off the worker threads.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "base/error.hpp"
#include "http/cancellation.hpp"

namespace frontd::client {

using Addresses = std::vector<asio::ip::address>;

// Resolves a host name with getaddrinfo for both families, so the hosts file, the resolver
// configuration and the RFC 6724 order apply; a literal address resolves to itself without a
// query. Blocks: call it only on a thread that may wait, never on a worker. Errors read
// "lookup NAME: REASON".
Result<Addresses> lookupHost(const std::string& name);

// Runs fn on the small process-wide lookup pool and resumes the caller on its own executor
// with fn's result. A fired cancel ends the wait at once with "request canceled" while fn runs
// on to its end; fn must therefore own everything it touches. cancel may be null.
asio::awaitable<Result<Addresses>> runOnLookupPool(std::function<Result<Addresses>()> fn,
                                                   http::Cancellation* cancel);

// Starts the lookup pool's threads now, unless a lookup already has. Called at start-up, so that
// no request starts threads; without the call the first lookup starts them. Runs on any thread.
void startLookupPool();

// The error of an exchange given up because its request was cancelled.
Error canceledError();

}  // namespace frontd::client
