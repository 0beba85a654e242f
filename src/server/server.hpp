// The HTTP server: one listener, HTTP/1.x (and HTTP/2 over TLS), one request handler.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <asio/ssl/context.hpp>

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

// A second listener, plain HTTP/1.x, answered by its own handler: what operators ask of the
// server itself (the metrics). Its connections are held to the same limits, and a drain
// closes it with the first.
struct SideListener {
  std::shared_ptr<const Listener> listener;  // none: no side listener
  http::Handler* handler = nullptr;          // outlives serving
};

// What the server can be asked to do while it runs, beyond serving.
struct ServeOptions {
  bool replaceable = false;  // replace() may give new connections and requests a new handler
  bool drainable = false;    // drain() may stop serving in order
  ConnectionLimits limits;   // what every connection is held to; none by default
  SideListener side;         // served by the first worker as well
};

// What new connections and requests are served with.
struct Site {
  std::shared_ptr<http::Handler> handler;
  std::shared_ptr<asio::ssl::context> tls;  // null: plain HTTP
};

// A running server: its worker threads, their event loops, the listener.
class Server {
 public:
  // Serves connections on listener (opened with openListener or passed to the process:
  // adoptListener), for HTTPS (tls not null) after reading the certificate and key, with
  // handler on one worker thread per CPU (fewer under a low open-files limit: workerCountFor)
  // until accepting fails for good or the server is destroyed. Errors: what failed at
  // start-up (e.g. "http: worker event loop: too many open files", "tls: failed to find any
  // PEM data in certificate input").
  static Result<std::unique_ptr<Server>> start(std::shared_ptr<const Listener> listener,
                                               std::shared_ptr<http::Handler> handler,
                                               const TlsFiles* tls, ServeOptions options);
  // Stops the workers and destroys what is still suspended on them.
  ~Server();

  // Blocks until accepting has failed for good; the error that ended it.
  Error wait();
  // Calls ended, on a worker's thread, once accepting has failed for good.
  void whenEnded(std::function<void(Error)> ended);

  // From any thread, with ServeOptions::replaceable: connections accepted and requests begun
  // from now on are served with site; those in progress keep what they began with.
  void replace(Site site);

  // From any thread, once, with ServeOptions::drainable: closes the listener and asks every
  // connection to finish (an idle HTTP/1.x connection closes, a busy one after its reply, an
  // HTTP/2 connection sends GOAWAY and closes when its streams have ended; a connection taken
  // over runs on). Calls listenerClosed, on a worker's thread, once no worker accepts any more.
  void drain(std::function<void()> listenerClosed);
  // Calls allClosed, on whichever thread, once every connection has closed; for after the
  // listener has closed.
  void whenAllClosed(std::function<void()> allClosed);
  // The connections open now.
  size_t openConnections() const;

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

 private:
  class State;
  explicit Server(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace frontd::server
