// The HTTP server: listener, TLS, workers.
#include "server/server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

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

// The descriptors that must be free once everything else is open, or nothing could ever be
// served: a client's connection and the back-end connection that forwarding it takes.
constexpr int kDescriptorsToServe = 2;

// How serving ends: the first error that ends a worker's accept loop, which the main thread
// waits for.
class ServingEnd {
 public:
  void report(Error error) {
    std::lock_guard lock(mutex_);
    if (!error_) error_ = std::move(error);
    reported_.notify_all();
  }
  Error wait() {
    std::unique_lock lock(mutex_);
    reported_.wait(lock, [this] { return error_.has_value(); });
    return *error_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable reported_;
  std::optional<Error> error_;
};

// Whether count more descriptors can be opened, tried with duplicates of fd.
Result<void> descriptorsLeft(int fd, int count) {
  std::vector<int> taken;
  for (int i = 0; i < count; ++i) {
    int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) break;
    taken.push_back(dup);
  }
  int error = errno;
  for (int dup : taken) ::close(dup);
  if (taken.size() < static_cast<size_t>(count)) {
    return Error("http: no descriptors left to serve a connection: " + systemErrorText(error));
  }
  return {};
}

// The socket registered with another worker's event loop instead; none when that loop cannot
// take it, and the connection is then closed.
std::optional<tcp::socket> moveSocket(tcp::socket socket, const tcp& protocol,
                                      asio::io_context& ctx) {
  std::error_code ec;
  tcp::socket::native_handle_type fd = socket.release(ec);
  if (ec) return std::nullopt;
  tcp::socket moved(ctx);
  moved.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return std::nullopt;
  }
  return moved;
}

asio::awaitable<void> acceptOn(ListenerHandle handle, AcceptBackoff& backoff,
                               ConnectionStarter start, ServingEnd& end) {
  end.report(co_await acceptLoop(handle.acceptor(), backoff, std::move(start)));
}

}  // namespace

// Every worker accepts on the one listening socket and serves what it accepts, so a connection
// seldom changes threads; the kernel wakes the workers that wait. Everything the workers hold
// (their event loops, their handles on the listening socket, their threads) is made before the
// first accept, so that running out of descriptors later fails an accept or a request, never
// the making of something a worker needs.
Error serve(std::shared_ptr<const Listener> listener, http::Handler& handler, const TlsFiles* tls,
            const ConnectionLimits& limits) {
  Result<WorkerPool> workers =
      WorkerPool::create(workerCountFor(usableCpuCount(), openFileLimit()));
  if (!workers) return workers.error();
  std::unique_ptr<asio::ssl::context> tlsContext;
  if (tls) {
    auto made = makeServerTlsContext(tls->certFile, tls->keyFile);
    if (!made) return made.error();
    tlsContext = std::move(*made);
  }
  std::vector<ListenerHandle> handles;
  for (size_t i = 0; i < workers->size(); ++i) {
    Result<ListenerHandle> handle = ListenerHandle::open(listener, workers->context(i));
    if (!handle) return handle.error();
    handles.push_back(std::move(*handle));
  }
  tcp protocol = listener->protocol();
  if (Result<void> left = descriptorsLeft(listener->descriptor(), kDescriptorsToServe); !left) {
    return left.error();
  }

  ConnectionCounts counts(workers->size());
  AcceptBackoff backoff;
  ServingEnd end;
  // Serves a connection on the worker that runs this.
  auto start = [&](tcp::socket socket, std::string remoteAddr, ConnectionCounts::Ticket ticket) {
    if (tlsContext) {
      asio::any_io_executor executor = socket.get_executor();
      asio::co_spawn(executor,
                     serveTlsConnection(std::move(socket), std::move(remoteAddr), *tlsContext,
                                        handler, std::move(ticket), limits),
                     connectionTaskEnded);
    } else {
      startH1Connection(std::make_unique<http::TcpStream>(std::move(socket)), std::move(remoteAddr),
                        handler, std::move(ticket), limits);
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
      asio::io_context& other = workers->context(worker);
      std::optional<tcp::socket> moved = moveSocket(std::move(socket), protocol, other);
      if (!moved) return;
      asio::post(other, [&start, socket = std::move(*moved), remoteAddr = std::move(remoteAddr),
                         ticket = std::move(ticket)]() mutable {
        start(std::move(socket), std::move(remoteAddr), std::move(ticket));
      });
    };
  };
  for (size_t i = 0; i < handles.size(); ++i) {
    asio::co_spawn(workers->context(i), acceptOn(std::move(handles[i]), backoff, startFrom(i), end),
                   [&end](std::exception_ptr e) {
                     if (e) end.report(Error("http: accept loop failed"));
                   });
  }
  // Destroyed first: the threads and the tasks left on their loops use everything above.
  Result<WorkerPool::Threads> threads = workers->run();
  if (!threads) return threads.error();
  return end.wait();
}

}  // namespace frontd::server
