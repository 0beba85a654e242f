// HTTPS: the server's TLS context, and the start of each TLS connection.
#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ssl/context.hpp>

#include "base/error.hpp"
#include "http/handler.hpp"
#include "http/socket.hpp"
#include "server/connection_limits.hpp"
#include "server/workers.hpp"

namespace frontd::server {

// TLS 1.2 and 1.3, ALPN chosen in the server's order, no client certificates, with the PEM
// certificate chain (leaf first) and private key read from the two files. Errors: "open PATH:
// REASON" and "read PATH: REASON" for the files, "tls: failed to find any PEM data in
// certificate input" (or "key input"), "tls: failed to parse ...", "tls: private key does not
// match public key".
Result<std::unique_ptr<asio::ssl::context>> makeServerTlsContext(const std::string& certFile,
                                                                 const std::string& keyFile);

// Serves one accepted connection over TLS: answers plain HTTP with a plain 400, runs the
// handshake, then serves HTTP/2 or HTTP/1.x as ALPN chose, under limits. A failed handshake is
// logged as "http: TLS handshake error from ADDR: REASON", and so is one not finished within
// limits.handshake of the accept ("... handshake timeout after 5s"). The connection keeps
// ticket for as long as it lives, and tls until the end of its handshake. Runs on the
// connection's worker.
asio::awaitable<void> serveTlsConnection(http::Socket socket, std::string remoteAddr,
                                         std::shared_ptr<asio::ssl::context> tls,
                                         http::Handler& handler, ConnectionCounts::Ticket ticket,
                                         const ConnectionLimits& limits);

}  // namespace frontd::server
