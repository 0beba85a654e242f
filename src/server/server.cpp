// The HTTP server: listener, TLS, workers.
#include "server/server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <exception>
#include <optional>

#include "base/log.hpp"
#include "http/socket_stream.hpp"
#include "server/h1_connection.hpp"
#include "server/listener.hpp"
#include "server/tls.hpp"
#include "server/workers.hpp"

namespace frontd::server {

namespace {

using asio::ip::tcp;

// Connection tasks catch the handler's aborts themselves; anything else escaping one (out of
// memory) ends that connection only.
void connectionEnded(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    logLine(std::string("http: connection task failed: ") + x.what());
  } catch (...) {
    logLine("http: connection task failed");
  }
}

asio::awaitable<void> acceptUntilFailure(tcp::acceptor& acceptor, WorkerPool& workers,
                                         ConnectionStarter start, std::optional<Error>& ended) {
  ended = co_await acceptLoop(
      acceptor, [&workers]() -> asio::io_context& { return workers.next(); }, std::move(start));
}

}  // namespace

Error serve(const std::string& address, http::Handler& handler, const TlsFiles* tls) {
  asio::io_context acceptContext(1);
  Result<tcp::acceptor> acceptor = openListener(acceptContext, address);
  if (!acceptor) return acceptor.error();
  std::unique_ptr<asio::ssl::context> tlsContext;
  if (tls) {
    auto made = makeServerTlsContext(tls->certFile, tls->keyFile);
    if (!made) return made.error();
    tlsContext = std::move(*made);
  }

  WorkerPool workers(usableCpuCount());
  ConnectionStarter start = [&](tcp::socket socket, std::string remoteAddr) {
    asio::any_io_executor worker = socket.get_executor();
    if (tlsContext) {
      asio::co_spawn(
          worker,
          serveTlsConnection(std::move(socket), std::move(remoteAddr), *tlsContext, handler),
          connectionEnded);
    } else {
      asio::co_spawn(worker,
                     serveH1Connection(std::make_unique<http::TcpStream>(std::move(socket)),
                                       std::move(remoteAddr), handler),
                     connectionEnded);
    }
  };
  std::optional<Error> ended;
  asio::co_spawn(acceptContext, acceptUntilFailure(*acceptor, workers, std::move(start), ended),
                 asio::detached);
  acceptContext.run();
  return ended.value_or(Error("http: accept loop ended"));
}

}  // namespace frontd::server
