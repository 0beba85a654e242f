// The background watch of a client connection.
//
// The task's shared state outlives the request: a takeover can hand the connection on while
// the task's last read is still completing, and the wrapper given out then waits for it.
#include "server/h1_client_watch.hpp"

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>

namespace frontd::server {

namespace {

constexpr size_t kWatchReadSize = 4096;
// Past this much pipelined input the watch stops: the client is sending, not gone.
constexpr size_t kMaxWatchBytes = 64 * 1024;

}  // namespace

struct ClientWatch::State {
  State(http::Stream& c, http::Cancellation& cl, const asio::any_io_executor& ex)
      : conn(&c), cancel(&cl), executor(ex), ended(ex, asio::steady_timer::time_point::max()) {}

  asio::awaitable<void> waitEnded() {
    while (running) co_await ended.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }

  http::Stream* conn;
  http::Cancellation* cancel;
  asio::any_io_executor executor;
  asio::cancellation_signal stopSignal;
  asio::steady_timer ended;  // never expires: cancelled to wake waiters when the task ends
  bool started = false;
  bool running = false;
  bool stopRequested = false;
  bool clientGone = false;
  std::string bytes;
  // A connection handed on by a takeover and dropped before the task ended lives until then.
  std::unique_ptr<http::Stream> orphan;
};

namespace {

// Every wait ends early once a stop is requested; nothing is awaited after that, since the
// coroutine's cancellation state then makes new operations fail.
asio::awaitable<void> watchClient(std::shared_ptr<ClientWatch::State> s) {
  while (s->bytes.size() < kMaxWatchBytes) {
    std::error_code ec = co_await s->conn->waitReadable();
    if (s->stopRequested) co_return;
    if (!ec) {
      size_t held = s->bytes.size();
      s->bytes.resize(held + kWatchReadSize);
      http::IoResult r = co_await s->conn->readSome({s->bytes.data() + held, kWatchReadSize});
      s->bytes.resize(held + r.n);
      if (s->stopRequested) co_return;
      ec = r.ec;
    }
    if (ec) {
      s->clientGone = true;
      s->cancel->fire();
      co_return;
    }
  }
}

// The connection after a takeover, while the watch task may still be finishing its read.
class TakenOverStream final : public http::Stream {
 public:
  TakenOverStream(std::unique_ptr<http::Stream> conn, std::shared_ptr<ClientWatch::State> watch)
      : conn_(std::move(conn)), watch_(std::move(watch)) {}
  ~TakenOverStream() override {
    if (watch_->running) watch_->orphan = std::move(conn_);
  }

  asio::awaitable<http::IoResult> readSome(std::span<char> buf) override {
    co_await watch_->waitEnded();
    if (watch_->bytes.empty()) co_return co_await conn_->readSome(buf);
    size_t n = std::min(buf.size(), watch_->bytes.size());
    std::memcpy(buf.data(), watch_->bytes.data(), n);
    watch_->bytes.erase(0, n);
    co_return http::IoResult{{}, n};
  }
  asio::awaitable<http::IoResult> writeAll(std::span<const char> data) override {
    return conn_->writeAll(data);
  }
  asio::awaitable<std::error_code> waitReadable() override {
    co_await watch_->waitEnded();
    if (!watch_->bytes.empty()) co_return std::error_code();
    co_return co_await conn_->waitReadable();
  }
  void shutdownSend() override { conn_->shutdownSend(); }
  void close() override { conn_->close(); }

 private:
  std::unique_ptr<http::Stream> conn_;
  std::shared_ptr<ClientWatch::State> watch_;
};

}  // namespace

ClientWatch::ClientWatch(http::Stream& conn, http::Cancellation& cancel,
                         const asio::any_io_executor& ex)
    : state_(std::make_shared<State>(conn, cancel, ex)) {}

void ClientWatch::start() {
  if (state_->started || state_->stopRequested) return;
  state_->started = state_->running = true;
  asio::co_spawn(
      state_->executor, watchClient(state_),
      asio::bind_cancellation_slot(state_->stopSignal.slot(), [s = state_](std::exception_ptr) {
        s->running = false;
        s->ended.cancel();
        s->orphan.reset();
      }));
}

void ClientWatch::requestStop() {
  if (state_->stopRequested) return;
  state_->stopRequested = true;
  if (state_->running) state_->stopSignal.emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> ClientWatch::stop() {
  requestStop();
  co_await state_->waitEnded();
}

bool ClientWatch::clientGone() const { return state_->clientGone; }

std::string ClientWatch::takeBytes() { return std::move(state_->bytes); }

std::unique_ptr<http::Stream> ClientWatch::wrapForTakeover(std::unique_ptr<http::Stream> conn) {
  if (!state_->running && state_->bytes.empty()) return conn;
  return std::make_unique<TakenOverStream>(std::move(conn), state_);
}

}  // namespace frontd::server
