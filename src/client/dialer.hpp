// TCP connections to back-ends: the client's own dialling.
#pragma once

#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "http/cancellation.hpp"
#include "http/socket.hpp"

namespace frontd::client {

// "host:port" with an IPv6 host in square brackets.
std::string joinHostPort(std::string_view host, std::string_view port);

// Connects to address ("host:port", IPv6 literals in brackets) over network ("tcp"), on the
// caller's executor. A host name is resolved through the operating system first; of its
// addresses, those of the first one's family are tried one after the other, and those of the
// other family likewise, in parallel from 300 ms on or as soon as the first family has failed
// (RFC 6555). The first connection made wins; when both families fail, the first family's
// error is given ("dial tcp 127.0.0.1:1: connect: connection refused"). A fired cancel ends
// the dial at once with "request canceled"; a connection that comes up afterwards is closed.
// The socket has no-delay on and keep-alive probes after 15 s idle, every 15 s, 9 at most.
asio::awaitable<Result<http::Socket>> dial(http::Cancellation* cancel, std::string network,
                                           std::string address);

}  // namespace frontd::client
