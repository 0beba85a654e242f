// TLS to back-ends: the client handshake with certificate verification.
#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "http/cancellation.hpp"
#include "http/tls_stream.hpp"

namespace frontd::client {

// Runs the TLS client handshake over a connected socket with a client configuration of its
// own: the library's default versions and ciphers, no ALPN, SNI with serverName unless it is
// an IP literal, and the back-end's chain verified against the system's trusted roots
// (honouring SSL_CERT_FILE and SSL_CERT_DIR) and matched against serverName. Errors read
// "tls: failed to verify certificate: REASON" or "tls handshake: REASON"; a fired cancel ends
// the handshake at once with "request canceled".
asio::awaitable<Result<std::unique_ptr<http::TlsStream>>> tlsConnect(asio::ip::tcp::socket socket,
                                                                     const std::string& serverName,
                                                                     http::Cancellation* cancel);

}  // namespace frontd::client
