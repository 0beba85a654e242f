// The HTTP server: one listener, HTTP/1.x (and HTTP/2 over TLS), one request handler.
#pragma once

#include <memory>
#include <string>

#include "base/error.hpp"
#include "http/handler.hpp"

namespace frontd::server {

// Paths of the PEM certificate chain and private key for HTTPS.
struct TlsFiles {
  std::string certFile;
  std::string keyFile;
};

class Listener;

// A second listener, plain HTTP/1.x, answered by its own handler: what operators ask of the
// server itself (the metrics).
struct SideListener {
  std::shared_ptr<const Listener> listener;
  http::Handler& handler;
};

// Serves connections on listener (opened with openListener or passed to the process:
// adoptListener), for HTTPS (tls not null) after reading the certificate and key, on one worker
// thread per CPU (fewer under a low open-files limit: workerCountFor) until accepting fails for
// good. Never returns otherwise: the error is what ended serving or start-up (e.g. "http: worker
// event loop: too many open files", "tls: failed to find any PEM data in certificate input").
// With side, its listener is served as well, by the first worker.
Error serve(std::shared_ptr<const Listener> listener, http::Handler& handler, const TlsFiles* tls,
            const SideListener* side = nullptr);

}  // namespace frontd::server
