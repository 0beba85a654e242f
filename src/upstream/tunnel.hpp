// The protocol switch: a 101 reply turns the client's connection into a byte tunnel.
#pragma once

#include <asio/awaitable.hpp>

#include "http/exchanger.hpp"
#include "http/reply_writer.hpp"
#include "http/request.hpp"

namespace frontd::upstream {

// Handles a back-end's 101 reply to `outbound`. Answers 502 (relayFailure) when the back-end
// switched to another protocol than the one asked for, when its reply carries no two-way
// connection, or when the client's connection cannot be taken over (HTTP/2). Otherwise writes
// the 101 on the taken-over connection and the bytes the client sent past its request to the
// back-end, then returns, leaving both connections to a task of their own that copies bytes
// both ways until either side ends; then both are closed, nothing is logged, and the
// takeover's end is reported (Takeover::ended). The request's cancellation no longer reaches
// them: the tunnel outlives the request.
asio::awaitable<void> switchProtocols(http::ReplyWriter& reply, http::Request& outbound,
                                      http::UpstreamReply& upstream);

}  // namespace frontd::upstream
