// The HTTP server: one listener, HTTP/1.x (and HTTP/2 over TLS), one request handler.
#pragma once

#include <string>

#include "base/error.hpp"
#include "http/handler.hpp"
#include "server/connection_limits.hpp"

namespace frontd::server {

// Paths of the PEM certificate chain and private key for HTTPS.
struct TlsFiles {
  std::string certFile;
  std::string keyFile;
};

// Opens a TCP listener on address (":port", all local addresses), then, for HTTPS (tls not
// null), reads the certificate and key, and serves connections on one worker thread per CPU
// (fewer under a low open-files limit: workerCountFor) until accepting fails for good, holding
// each connection to limits. Never returns otherwise: the error is what ended serving or
// start-up (e.g. "listen tcp :80: bind: permission denied", "http: worker event loop: too many
// open files").
Error serve(const std::string& address, http::Handler& handler, const TlsFiles* tls,
            const ConnectionLimits& limits = {});

}  // namespace frontd::server
