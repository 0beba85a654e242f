// TLS to back-ends: the client handshake with certificate verification.
#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "http/cancellation.hpp"
#include "http/tls_stream.hpp"

namespace frontd::client {

// Reads the TLS library's configuration file and the system's file of trusted roots
// (SSL_CERT_FILE if set) now, unless a handshake has already read them; each is read once per
// process, and a file that cannot be opened then stays unread for good. An issuer that the file
// lacks is looked for in the certificate directory (SSL_CERT_DIR if set) during verification.
// Called at start-up, so that no handshake needs a descriptor for the files; without the call
// the first handshake reads them. Runs on any thread.
void loadTrustedRoots();

// Runs the TLS client handshake over a connected socket with a client configuration of its
// own: the library's default versions and ciphers, no ALPN, SNI with serverName unless it is
// an IP literal, and the back-end's chain verified against the system's trusted roots
// (honouring SSL_CERT_FILE and SSL_CERT_DIR) and matched against serverName. Errors read
// "tls: failed to verify certificate: REASON" or "tls handshake: REASON"; a fired cancel ends
// the handshake at once with "request canceled".
asio::awaitable<Result<std::unique_ptr<http::TlsStream>>> tlsConnect(http::Socket socket,
                                                                     const std::string& serverName,
                                                                     http::Cancellation* cancel);

}  // namespace frontd::client
