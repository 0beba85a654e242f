// The HTTP server: one listener, HTTP/1.x (and HTTP/2 over TLS), one request handler.
#pragma once

#include <memory>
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

class Listener;

// Serves connections on listener (opened with openListener or passed to the process:
// adoptListener), for HTTPS (tls not null) after reading the certificate and key, on one worker
// thread per CPU (fewer under a low open-files limit: workerCountFor) until accepting fails for
// good, holding each connection to limits. Never returns otherwise: the error is what ended
// serving or start-up (e.g. "http: worker event loop: too many open files", "tls: failed to
// find any PEM data in certificate input").
Error serve(std::shared_ptr<const Listener> listener, http::Handler& handler, const TlsFiles* tls,
            const ConnectionLimits& limits = {});

}  // namespace frontd::server
