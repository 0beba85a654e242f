// The HTTP/2 server connection (RFC 9113) on libnghttp2, behind the same request, reply-writer
// and handler types as HTTP/1.x.
#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "http/handler.hpp"
#include "http/stream.hpp"
#include "http/tls_stream.hpp"
#include "server/connection_limits.hpp"
#include "server/drain.hpp"
#include "server/workers.hpp"

namespace frontd::server {

// Serves one HTTP/2 connection: conn is a TLS stream whose handshake selected ALPN "h2", and
// remoteAddr the client's host:port. Each stream's request runs handler.ServeHTTP as its own
// task on the calling worker; many streams run side by side. Whatever a handler throws ends its
// stream only (handler_call.hpp): logged as "http2: panic serving ADDR: TEXT" with a trace
// unless it is the silent abort, and the stream is reset with INTERNAL_ERROR. Returns when the
// connection has ended (the client went away, GOAWAY, a protocol or I/O error), after every
// stream's task has finished; conn is closed by then. Of limits, idle and header apply: a
// connection without a stream for idle, or whose client leaves a header block unfinished for
// header, gets GOAWAY (NO_ERROR) and is closed. With drainList the connection joins it:
// drained, it sends GOAWAY (once it has taken its first stream) and ends when the streams it
// took have. Runs on the connection's worker io_context.
asio::awaitable<void> serveH2Connection(std::unique_ptr<http::Stream> conn, std::string remoteAddr,
                                        http::Handler& handler, const ConnectionLimits& limits = {},
                                        DrainList* drainList = nullptr);

// Serves conn as serveH2Connection does, on the worker of conn's socket, with the drain list of
// ticket, which the connection keeps until it has ended. Returns at once: between reads the
// connection waits parked on its socket, with no task (SocketStream::whenReadable), and holds
// no coroutine frame unless a writer or a handler runs.
void startH2Connection(std::unique_ptr<http::TlsStream> conn, std::string remoteAddr,
                       http::Handler& handler, ConnectionCounts::Ticket ticket,
                       const ConnectionLimits& limits);

}  // namespace frontd::server
