// The HTTP/1.x server connection: persistent, its requests served in turn.
#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "http/handler.hpp"
#include "http/stream.hpp"

namespace frontd::server {

// What the connection knows of its transport besides the stream.
struct H1Transport {
  // The descriptor, asked before a close whether unread input remains; -1 for none.
  int socket = -1;
};

// Serves the requests of one client connection (plain TCP, or TLS after its handshake) until
// either side ends it, calling handler.ServeHTTP for each on the calling task; remoteAddr is
// the client's host:port. Catches the handler's aborts: a text abort is
// logged as "http: panic serving ADDR: TEXT" with its trace, and both kinds close the connection.
// Returns with conn closed, or handed to the handler by a takeover. Runs on the connection's
// worker.
asio::awaitable<void> serveH1Connection(std::unique_ptr<http::Stream> conn, H1Transport transport,
                                        std::string remoteAddr, http::Handler& handler);

}  // namespace frontd::server
