// The reverse-proxy relay: one request to its back-end through an exchanger, the reply back.
#pragma once

#include <chrono>

#include <asio/awaitable.hpp>

#include "http/exchanger.hpp"
#include "http/reply_writer.hpp"
#include "http/request.hpp"
#include "url/url.hpp"

namespace frontd::upstream {

// Sends a copy of `request` through `exchanger` with its target rewritten onto `target` and
// relays the reply on `reply`: informational replies as they come, then the final status,
// headers (added after those already on the reply), body and trailers; a 101 becomes a tunnel
// (switchProtocols). Failures before the final status give relayFailure's 502; a back-end
// that has not given its final reply head within headLimit (ReplyHeadLimit; zero: no limit)
// gives 504 and the line "http: proxy error: timeout awaiting response headers". Throws
// http::SilentAbort when the reply body breaks off. Closes the inbound body before returning.
// Runs on the request's task.
asio::awaitable<void> relayRequest(http::ReplyWriter& reply, http::Request& request,
                                   http::Exchanger& exchanger, const url::URL& target,
                                   std::chrono::seconds headLimit = {});

}  // namespace frontd::upstream
