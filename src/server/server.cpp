// The HTTP server: listener, TLS, workers.
#include "server/server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include "base/log.hpp"
#include "base/open_files.hpp"
#include "http/socket_stream.hpp"
#include "server/h1_connection.hpp"
#include "server/listener.hpp"
#include "server/replaceable_handler.hpp"
#include "server/tls.hpp"
#include "server/workers.hpp"

namespace frontd::server {

namespace {

using asio::ip::tcp;

// The descriptors that must be free once everything else is open, or nothing could ever be
// served: a client's connection and the back-end connection that forwarding it takes.
constexpr int kDescriptorsToServe = 2;

// How serving ends: the first error that ends a worker's accept loop, which the main thread
// waits for or is told of.
class ServingEnd {
 public:
  void report(Error error) {
    std::function<void(Error)> ended;
    {
      std::lock_guard lock(mutex_);
      if (error_) return;
      error_ = std::move(error);
      ended = ended_;
      reported_.notify_all();
    }
    if (ended) ended(*error_);
  }
  Error wait() {
    std::unique_lock lock(mutex_);
    reported_.wait(lock, [this] { return error_.has_value(); });
    return *error_;
  }
  void whenEnded(std::function<void(Error)> ended) {
    std::unique_lock lock(mutex_);
    ended_ = std::move(ended);
    if (!error_) return;
    lock.unlock();
    ended_(*error_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable reported_;
  std::optional<Error> error_;
  std::function<void(Error)> ended_;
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
std::optional<http::Socket> moveSocket(http::Socket socket, const tcp& protocol,
                                       asio::io_context& ctx) {
  std::error_code ec;
  http::Socket::native_handle_type fd = socket.release(ec);
  if (ec) return std::nullopt;
  http::Socket moved(ctx);
  moved.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return std::nullopt;
  }
  return moved;
}

// What one worker serves its new connections with; used and replaced on its thread only.
struct WorkerSite {
  http::Handler* handler = nullptr;                 // the fixed handler, or `replaceable`
  std::unique_ptr<ReplaceableHandler> replaceable;  // with ServeOptions::replaceable
  std::shared_ptr<asio::ssl::context> tls;
  asio::cancellation_signal stopAccepting;
};

}  // namespace

// Everything the workers use, made before the first accept (see start), so that running out
// of descriptors later fails an accept or a request, never the making of something a worker
// needs. Members go in reverse order: the threads, and the tasks left on their loops, first.
class Server::State {
 public:
  State(WorkerPool workers, ServeOptions options)
      : workers_(std::move(workers)),
        options_(std::move(options)),
        counts_(workers_.size(), options_.drainable) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  Result<void> open(std::shared_ptr<const Listener> listener,
                    std::shared_ptr<http::Handler> handler, const TlsFiles* tls);
  Result<void> run();
  void replace(const Site& site);
  void drain(std::function<void()> listenerClosed);
  ServingEnd& end() { return end_; }
  ConnectionCounts& counts() { return counts_; }

 private:
  void start(size_t worker, http::Socket socket, std::string remoteAddr,
             ConnectionCounts::Ticket ticket);
  ConnectionStarter startFrom(size_t accepting);
  asio::awaitable<void> acceptOn(ListenerHandle handle, size_t worker);
  void acceptEnded(std::exception_ptr e);
  asio::awaitable<void> acceptOnSide(ListenerHandle handle);

  WorkerPool workers_;
  ServeOptions options_;
  ConnectionCounts counts_;
  ServingEnd end_;
  std::shared_ptr<http::Handler> handler_;
  tcp protocol_ = tcp::v6();
  std::vector<ListenerHandle> handles_;
  std::optional<ListenerHandle> sideHandle_;
  AcceptBackoff sideBackoff_;
  asio::cancellation_signal stopSide_;
  std::vector<std::unique_ptr<WorkerSite>> sites_;
  AcceptBackoff backoff_;
  std::atomic<size_t> accepting_{0};
  std::atomic<bool> draining_{false};
  std::function<void()> listenerClosed_;
  std::optional<WorkerPool::Threads> threads_;
};

// Every worker accepts on the one listening socket and serves what it accepts, so a connection
// seldom changes threads; the kernel wakes the workers that wait. The one reference to the
// listener left is each worker's handle: when the workers stop accepting, it closes.
Result<void> Server::State::open(std::shared_ptr<const Listener> listener,
                                 std::shared_ptr<http::Handler> handler, const TlsFiles* tls) {
  std::shared_ptr<asio::ssl::context> tlsContext;
  if (tls) {
    auto made = makeServerTlsContext(tls->certFile, tls->keyFile);
    if (!made) return made.error();
    tlsContext = std::move(*made);
  }
  for (size_t i = 0; i < workers_.size(); ++i) {
    Result<ListenerHandle> handle = ListenerHandle::open(listener, workers_.context(i));
    if (!handle) return handle.error();
    handles_.push_back(std::move(*handle));
  }
  if (options_.side.listener) {
    Result<ListenerHandle> handle =
        ListenerHandle::open(std::move(options_.side.listener), workers_.context(0));
    if (!handle) return handle.error();
    // The handle holds the one reference left, so that the listener closes with its loop.
    sideHandle_.emplace(std::move(*handle));
  }
  protocol_ = listener->protocol();
  if (Result<void> left = descriptorsLeft(listener->descriptor(), kDescriptorsToServe); !left) {
    return left.error();
  }
  handler_ = std::move(handler);
  for (size_t i = 0; i < workers_.size(); ++i) {
    auto site = std::make_unique<WorkerSite>();
    if (options_.replaceable) site->replaceable = std::make_unique<ReplaceableHandler>(handler_);
    site->handler = site->replaceable ? site->replaceable.get() : handler_.get();
    site->tls = tlsContext;
    sites_.push_back(std::move(site));
  }
  return {};
}

Result<void> Server::State::run() {
  accepting_ = handles_.size();
  for (size_t i = 0; i < handles_.size(); ++i) {
    asio::co_spawn(workers_.context(i), acceptOn(std::move(handles_[i]), i),
                   asio::bind_cancellation_slot(sites_[i]->stopAccepting.slot(),
                                                [this](std::exception_ptr e) { acceptEnded(e); }));
  }
  handles_.clear();
  if (sideHandle_) {
    asio::co_spawn(workers_.context(0), acceptOnSide(std::move(*sideHandle_)),
                   asio::bind_cancellation_slot(stopSide_.slot(), [this](std::exception_ptr e) {
                     if (e && !draining_) end_.report(Error("http: accept loop failed"));
                   }));
    sideHandle_.reset();
  }
  Result<WorkerPool::Threads> threads = workers_.run();
  if (!threads) return threads.error();
  threads_.emplace(std::move(*threads));
  return {};
}

asio::awaitable<void> Server::State::acceptOn(ListenerHandle handle, size_t worker) {
  Error error = co_await acceptLoop(handle.acceptor(), backoff_, startFrom(worker));
  // Stopped by drain: its cancellation ends the accept as an error.
  if (!draining_) end_.report(std::move(error));
}

// The side listener's connections stay on the first worker: they are few.
asio::awaitable<void> Server::State::acceptOnSide(ListenerHandle handle) {
  Error error = co_await acceptLoop(
      handle.acceptor(), sideBackoff_, [this](http::Socket socket, std::string remoteAddr) {
        startH1Connection(std::make_unique<http::TcpStream>(std::move(socket)),
                          std::move(remoteAddr), *options_.side.handler, counts_.admit(0),
                          options_.limits);
      });
  if (!draining_) end_.report(std::move(error));
}

// The loop's frame, and with it its handle on the listener, is gone by now.
void Server::State::acceptEnded(std::exception_ptr e) {
  if (e && !draining_) end_.report(Error("http: accept loop failed"));
  if (accepting_.fetch_sub(1) == 1 && draining_) listenerClosed_();
}

// Serves a connection on the worker that runs this.
void Server::State::start(size_t worker, http::Socket socket, std::string remoteAddr,
                          ConnectionCounts::Ticket ticket) {
  WorkerSite& site = *sites_[worker];
  if (site.tls) {
    asio::any_io_executor executor = socket.get_executor();
    asio::co_spawn(executor,
                   serveTlsConnection(std::move(socket), std::move(remoteAddr), site.tls,
                                      *site.handler, std::move(ticket), options_.limits),
                   connectionTaskEnded);
  } else {
    startH1Connection(std::make_unique<http::TcpStream>(std::move(socket)), std::move(remoteAddr),
                      *site.handler, std::move(ticket), options_.limits);
  }
}

// The starter of the worker that accepts: the connection is served there or, to keep the
// workers level, moved to the least busy one.
ConnectionStarter Server::State::startFrom(size_t accepting) {
  return [this, accepting](http::Socket socket, std::string remoteAddr) {
    size_t worker = counts_.workerFor(accepting);
    ConnectionCounts::Ticket ticket = counts_.admit(worker);
    if (worker == accepting) {
      start(worker, std::move(socket), std::move(remoteAddr), std::move(ticket));
      return;
    }
    asio::io_context& other = workers_.context(worker);
    std::optional<http::Socket> moved = moveSocket(std::move(socket), protocol_, other);
    if (!moved) return;
    asio::post(other, [this, worker, socket = std::move(*moved), remoteAddr = std::move(remoteAddr),
                       ticket = std::move(ticket)]() mutable {
      start(worker, std::move(socket), std::move(remoteAddr), std::move(ticket));
    });
  };
}

void Server::State::replace(const Site& site) {
  if (!options_.replaceable) return;
  for (size_t i = 0; i < sites_.size(); ++i) {
    asio::post(workers_.context(i), [worker = sites_[i].get(), site] {
      worker->replaceable->replace(site.handler);
      worker->tls = site.tls;
    });
  }
}

void Server::State::drain(std::function<void()> listenerClosed) {
  if (!options_.drainable) return;
  // Set before draining_, which the workers read to call it.
  listenerClosed_ = std::move(listenerClosed);
  draining_ = true;
  for (size_t i = 0; i < sites_.size(); ++i) {
    asio::post(workers_.context(i), [this, i] {
      if (i == 0) stopSide_.emit(asio::cancellation_type::terminal);
      sites_[i]->stopAccepting.emit(asio::cancellation_type::terminal);
      counts_.drainList(i)->drainAll();
    });
  }
}

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}
Server::~Server() = default;

Result<std::unique_ptr<Server>> Server::start(std::shared_ptr<const Listener> listener,
                                              std::shared_ptr<http::Handler> handler,
                                              const TlsFiles* tls, ServeOptions options) {
  Result<WorkerPool> workers =
      WorkerPool::create(workerCountFor(usableCpuCount(), openFileLimit()));
  if (!workers) return workers.error();
  auto state = std::make_unique<State>(std::move(*workers), std::move(options));
  if (Result<void> opened = state->open(std::move(listener), std::move(handler), tls); !opened) {
    return opened.error();
  }
  if (Result<void> running = state->run(); !running) return running.error();
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

Error Server::wait() { return state_->end().wait(); }

void Server::whenEnded(std::function<void(Error)> ended) {
  state_->end().whenEnded(std::move(ended));
}

void Server::replace(Site site) { state_->replace(site); }

void Server::drain(std::function<void()> listenerClosed) {
  state_->drain(std::move(listenerClosed));
}

void Server::whenAllClosed(std::function<void()> allClosed) {
  state_->counts().whenAllClosed(std::move(allClosed));
}

size_t Server::openConnections() const { return state_->counts().total(); }

}  // namespace frontd::server
