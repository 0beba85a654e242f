// The background watch of a client connection.
//
// The task reads rather than waits for readability: a read that waits costs nothing more in the
// event loop, where each wait for readability re-arms the socket there (epoll_ctl). Its shared
// state outlives the request: a takeover can hand the connection on while the task's last read
// is still completing, and the wrapper given out then waits for it.
#include "server/h1_client_watch.hpp"

#include <algorithm>
#include <cstring>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include "base/buffer.hpp"
#include "http/event.hpp"

namespace frontd::server {

namespace {

// Past this much pipelined input the watch stops: the client is sending, not gone.
constexpr size_t kWatchBufferSize = 1024;

}  // namespace

struct ClientWatch::State {
  State(http::Stream& c, http::Cancellation& cl, const asio::any_io_executor& ex)
      : conn(&c), cancel(&cl), executor(ex) {}

  bool running() const { return started && !ended; }
  // Waits until the task has ended; an error when the waiting coroutine is cancelled.
  asio::awaitable<std::error_code> waitEnded() {
    while (running()) {
      if (std::error_code ec = co_await endedEvent.wait()) co_return ec;
    }
    co_return std::error_code();
  }
  size_t unread() const { return filled - taken; }

  http::Stream* conn;
  http::Cancellation* cancel;
  asio::any_io_executor executor;
  asio::cancellation_signal stopSignal;
  bool startPosted = false;
  bool started = false;
  bool ended = false;
  http::Event endedEvent;  // notified when the task ends
  bool stopRequested = false;
  bool clientGone = false;
  Buffer buffer;  // while the task runs or holds bytes
  size_t filled = 0;
  size_t taken = 0;  // by a taken-over connection's reads
  // A connection handed on by a takeover and dropped before the task ended lives until then.
  std::unique_ptr<http::Stream> orphan;
};

namespace {

// Every read ends early once a stop is requested; nothing is awaited after that, since the
// coroutine's cancellation state then makes new operations fail.
asio::awaitable<void> watchClient(std::shared_ptr<ClientWatch::State> s) {
  while (s->filled < kWatchBufferSize) {
    http::IoResult r =
        co_await s->conn->readSome({s->buffer.get() + s->filled, kWatchBufferSize - s->filled});
    s->filled += r.n;
    if (s->stopRequested) co_return;
    if (r.ec) {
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
    if (watch_ && watch_->running()) watch_->orphan = std::move(conn_);
  }

  asio::awaitable<http::IoResult> readSome(std::span<char> buf) override {
    if (watch_) {
      if (std::error_code ec = co_await watch_->waitEnded()) co_return http::IoResult{ec, 0};
      if (size_t n = std::min(buf.size(), watch_->unread()); n > 0) {
        std::memcpy(buf.data(), watch_->buffer.get() + watch_->taken, n);
        watch_->taken += n;
        if (watch_->unread() == 0) release();
        co_return http::IoResult{{}, n};
      }
      release();
    }
    co_return co_await conn_->readSome(buf);
  }
  asio::awaitable<http::IoResult> writeAll(std::span<const char> data) override {
    return conn_->writeAll(data);
  }
  asio::awaitable<std::error_code> waitReadable() override {
    if (watch_) {
      if (std::error_code ec = co_await watch_->waitEnded()) co_return ec;
      if (watch_->unread() > 0) co_return std::error_code();
      release();
    }
    co_return co_await conn_->waitReadable();
  }
  void shutdownSend() override { conn_->shutdownSend(); }
  void close() override { conn_->close(); }
  // Not while the watch's read may still be under way or its bytes wait to be read.
  http::TcpStream* plain() override { return watch_ ? nullptr : conn_->plain(); }
  void plainMoved(uint64_t received, uint64_t sent) override { conn_->plainMoved(received, sent); }

 private:
  // The watch's bytes are all read: its buffer goes, and this becomes a plain pass-through.
  void release() {
    watch_->buffer.reset();
    watch_.reset();
  }

  std::unique_ptr<http::Stream> conn_;
  std::shared_ptr<ClientWatch::State> watch_;
};

}  // namespace

ClientWatch::ClientWatch(http::Stream& conn, http::Cancellation& cancel,
                         const asio::any_io_executor& ex)
    : state_(std::make_shared<State>(conn, cancel, ex)) {}

// Posted rather than begun at once: a handler that answers without waiting for anything (an
// error reply, a redirect, a preflight) has returned and asked the watch to stop before it
// runs, which spares the read that would only have found nothing to read yet.
void ClientWatch::start() {
  if (state_->startPosted || state_->stopRequested) return;
  state_->startPosted = true;
  asio::post(state_->executor, [s = state_] {
    if (s->stopRequested) return;
    s->started = true;
    s->buffer = Buffer(kWatchBufferSize);
    asio::co_spawn(s->executor, watchClient(s),
                   asio::bind_cancellation_slot(s->stopSignal.slot(), [s](std::exception_ptr) {
                     s->ended = true;
                     s->endedEvent.notify();
                     s->orphan.reset();
                   }));
  });
}

void ClientWatch::requestStop() {
  if (state_->stopRequested) return;
  state_->stopRequested = true;
  if (state_->running()) state_->stopSignal.emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> ClientWatch::stop() {
  requestStop();
  // Only the connection's task stops the watch, and nothing cancels that task.
  co_await state_->waitEnded();
}

bool ClientWatch::clientGone() const { return state_->clientGone; }

std::string_view ClientWatch::bytes() const {
  if (!state_->buffer) return {};
  return std::string_view(state_->buffer.get() + state_->taken, state_->unread());
}

std::unique_ptr<http::Stream> ClientWatch::wrapForTakeover(std::unique_ptr<http::Stream> conn) {
  if (!state_->running() && state_->unread() == 0) {
    state_->buffer.reset();
    return conn;
  }
  return std::make_unique<TakenOverStream>(std::move(conn), state_);
}

}  // namespace frontd::server
