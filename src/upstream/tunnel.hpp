// The protocol switch: a 101 reply turns the client's connection into a byte tunnel.
#pragma once

#include <asio/awaitable.hpp>

#include "http/exchanger.hpp"
#include "http/reply_writer.hpp"
#include "http/request.hpp"

namespace frontd::upstream {

// Handles a back-end's 101 reply to `outbound` to its end, on the request's task. Answers 502
// (relayFailure) when the back-end switched to another protocol than the one asked for, when
// its reply carries no two-way connection, or when the client's connection cannot be taken
// over (HTTP/2). Otherwise writes the 101 on the taken-over connection and copies bytes both
// ways until either side ends; then both connections are closed and nothing is logged. The
// back-end connection is closed at once if the request's cancellation fires first. Once the 101
// is out, the header tables of reply, outbound and upstream are emptied for the tunnel's life.
asio::awaitable<void> switchProtocols(http::ReplyWriter& reply, http::Request& outbound,
                                      http::UpstreamReply& upstream);

}  // namespace frontd::upstream
