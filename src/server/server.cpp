// The HTTP server: listener, TLS, workers.
#include "server/server.hpp"

#include <mutex>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include "base/log.hpp"
#include "http/socket_stream.hpp"
#include "server/h1_connection.hpp"
#include "server/listener.hpp"
#include "server/tls.hpp"
#include "server/workers.hpp"

namespace frontd::server {

namespace {

using asio::ip::tcp;

// How serving ends: the first error that ends a worker's accept loop, which stops the main
// thread's wait.
class ServingEnd {
 public:
  explicit ServingEnd(asio::io_context& main) : main_(main) {}
  void report(Error error) {
    std::lock_guard lock(mutex_);
    if (!error_) error_ = std::move(error);
    main_.stop();
  }
  Error error() {
    std::lock_guard lock(mutex_);
    return error_.value_or(Error("http: accept loop ended"));
  }

 private:
  asio::io_context& main_;
  std::mutex mutex_;
  std::optional<Error> error_;
};

// The socket registered with another worker's event loop instead.
tcp::socket moveSocket(tcp::socket socket, const tcp& protocol, asio::io_context& ctx) {
  std::error_code ec;
  tcp::socket::native_handle_type fd = socket.release(ec);
  tcp::socket moved(ctx);
  if (!ec) moved.assign(protocol, fd, ec);
  return moved;
}

asio::awaitable<void> acceptOn(tcp::acceptor acceptor, AcceptBackoff& backoff,
                               ConnectionStarter start, ServingEnd& end) {
  end.report(co_await acceptLoop(acceptor, backoff, std::move(start)));
}

}  // namespace

// Every worker accepts on the one listening socket and serves what it accepts, so a connection
// never changes threads (no hand-off, no lock); the kernel wakes the workers that wait.
Error serve(const std::string& address, http::Handler& handler, const TlsFiles* tls) {
  asio::io_context mainContext(1);
  Result<tcp::acceptor> listener = openListener(mainContext, address);
  if (!listener) return listener.error();
  std::unique_ptr<asio::ssl::context> tlsContext;
  if (tls) {
    auto made = makeServerTlsContext(tls->certFile, tls->keyFile);
    if (!made) return made.error();
    tlsContext = std::move(*made);
  }

  tcp protocol = listener->local_endpoint().protocol();
  unsigned workerCount = usableCpuCount();
  ConnectionCounts counts(workerCount);
  AcceptBackoff backoff;
  ServingEnd end(mainContext);
  auto waiting = asio::make_work_guard(mainContext);
  // Destroyed first: its threads use everything above.
  WorkerPool workers(workerCount);
  // Serves a connection on the worker that runs this.
  auto start = [&](tcp::socket socket, std::string remoteAddr, ConnectionCounts::Ticket ticket) {
    if (tlsContext) {
      asio::any_io_executor executor = socket.get_executor();
      asio::co_spawn(executor,
                     serveTlsConnection(std::move(socket), std::move(remoteAddr), *tlsContext,
                                        handler, std::move(ticket)),
                     connectionTaskEnded);
    } else {
      startH1Connection(std::make_unique<http::TcpStream>(std::move(socket)), std::move(remoteAddr),
                        handler, std::move(ticket));
    }
  };
  // The starter of the worker that accepts: the connection is served there or, to keep the
  // workers level, moved to the least busy one.
  auto startFrom = [&](size_t accepting) -> ConnectionStarter {
    return [&, accepting](tcp::socket socket, std::string remoteAddr) {
      size_t worker = counts.workerFor(accepting);
      ConnectionCounts::Ticket ticket = counts.admit(worker);
      if (worker == accepting) {
        start(std::move(socket), std::move(remoteAddr), std::move(ticket));
        return;
      }
      asio::io_context& other = workers.context(worker);
      asio::post(other, [&start, socket = moveSocket(std::move(socket), protocol, other),
                         remoteAddr = std::move(remoteAddr), ticket = std::move(ticket)]() mutable {
        start(std::move(socket), std::move(remoteAddr), std::move(ticket));
      });
    };
  };
  for (size_t i = 0; i < workers.size(); ++i) {
    Result<tcp::acceptor> handle = shareListener(*listener, workers.context(i), address);
    if (!handle) return handle.error();
    asio::co_spawn(workers.context(i), acceptOn(std::move(*handle), backoff, startFrom(i), end),
                   [&end](std::exception_ptr e) {
                     if (e) end.report(Error("http: accept loop failed"));
                   });
  }
  // The main thread's own handle would wake it for every connection.
  listener->close();
  mainContext.run();
  return end.error();
}

}  // namespace frontd::server
