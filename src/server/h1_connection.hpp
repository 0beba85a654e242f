// The HTTP/1.x server connection: persistent, its requests served in turn.
#pragma once

#include <memory>
#include <string>

#include "http/handler.hpp"
#include "http/socket_stream.hpp"
#include "server/connection_limits.hpp"
#include "server/workers.hpp"

namespace frontd::server {

// Serves the requests of one client connection (plain TCP, or TLS after its handshake) until
// either side ends it, calling handler.ServeHTTP for each; remoteAddr is the client's
// host:port. Returns at once: the connection waits for input with no task, a task serves the
// requests that then come back to back, and once none is buffered the connection waits again
// with no task. Catches whatever the handler throws (handler_call.hpp): a text abort, or any
// other exception with its what(), is logged as "http: panic serving ADDR: TEXT" with a trace,
// and every kind closes the connection. The connection keeps ticket
// until it is closed or handed to the handler by a takeover. Of limits, header and idle apply:
// a head not complete in time is answered with 408 and the connection closed; a connection
// that waits longer than idle for its first request, or for the next one, is closed. Call on
// the connection's worker.
void startH1Connection(std::unique_ptr<http::SocketStream> conn, std::string remoteAddr,
                       http::Handler& handler, ConnectionCounts::Ticket ticket,
                       const ConnectionLimits& limits = {});

}  // namespace frontd::server
