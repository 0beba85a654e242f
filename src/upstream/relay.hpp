// The reverse-proxy relay: one request to its back-end through an exchanger, the reply back.
#pragma once

#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "http/exchanger.hpp"
#include "http/header.hpp"
#include "http/reply_writer.hpp"
#include "http/request.hpp"
#include "url/url.hpp"

namespace frontd::upstream {

// Sends a copy of `request` through `exchanger` with its target rewritten onto `target` and
// relays the reply on `reply`: informational replies as they come, then the final status,
// headers (added after those already on the reply), body and trailers; a 101 becomes a tunnel
// (switchProtocols). Failures before the final status give relayFailure's 502. Throws
// http::SilentAbort when the reply body breaks off. Closes the inbound body before returning.
// Runs on the request's task.
asio::awaitable<void> relayRequest(http::ReplyWriter& reply, http::Request& request,
                                   http::Exchanger& exchanger, const url::URL& target);

// Points the outbound request at the target: its scheme and host, the two paths joined (on
// their escaped forms when either side has one of its own) and the two raw queries joined by
// "&". The request's host value, and so the "Host" the back-end receives, stays.
void rewriteTarget(http::Request& outbound, const url::URL& target);

// Removes the fields that "Connection" names and the hop-by-hop fields (RFC 9110 section 7.6.1).
void stripHopHeaders(http::Header& header);

// The first "Upgrade" value when a "Connection" value holds the token "upgrade", else empty.
std::string upgradeProtocol(const http::Header& header);

// True when every byte of a protocol name is printable ASCII (0x20 to 0x7E).
bool isPrintableProtocol(std::string_view protocol);

// Appends the client's address (remoteAddr's host, without brackets) to "X-Forwarded-For",
// folding every value already there into one; leaves the header alone when remoteAddr is not
// host:port.
void appendForwardedFor(http::Header& header, std::string_view remoteAddr);

// Logs "http: proxy error: TEXT" and answers 502 with no body.
void relayFailure(http::ReplyWriter& reply, const Error& error);

}  // namespace frontd::upstream
