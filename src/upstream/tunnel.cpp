// The protocol switch tunnel.
#include "upstream/tunnel.hpp"

#include <array>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/detail/thread_context.hpp>
#include <asio/detail/thread_info_base.hpp>
#include <asio/this_coro.hpp>

#include "base/buffer.hpp"
#include "base/quote.hpp"
#include "http/event.hpp"
#include "http/wire.hpp"
#include "upstream/outbound.hpp"
#include "upstream/relay_failure.hpp"

namespace frontd::upstream {

namespace {

// Each direction's copy buffer, taken only while bytes move: 32 KiB halves the system calls
// per byte of a busy tunnel against 16 KiB.
constexpr size_t kTunnelBufferBytes = 32 * 1024;

// Why the back-end's 101 cannot become a tunnel, if it cannot.
std::optional<Error> refuseSwitch(const http::Request& outbound,
                                  const http::UpstreamReply& upstream) {
  const std::string requested = upgradeProtocol(outbound.header);
  const std::string switched = upgradeProtocol(upstream.header);
  if (!isPrintableProtocol(switched)) {
    return Error("backend tried to switch to invalid protocol " + quote(switched));
  }
  if (!http::equalFold(switched, requested)) {
    return Error("backend tried to switch protocol " + quote(switched) + " when " +
                 quote(requested) + " was requested");
  }
  return std::nullopt;
}

// The back-end's status line with the reply's headers, those already on it first.
std::string switchHead(http::ReplyWriter& reply, const http::UpstreamReply& upstream) {
  reply.header().addAll(upstream.header);
  std::string head = "HTTP/" + std::to_string(upstream.protoMajor) + "." +
                     std::to_string(upstream.protoMinor) + " 101 " + upstream.reason + "\r\n";
  http::appendFields(head, reply.header(), {"Content-Length", "Transfer-Encoding", "Trailer"});
  head += "\r\n";
  return head;
}

// Moves bytes one way until `from` ends or a read or write fails, then closes both connections,
// which ends the other direction too. A buffer is held only while bytes are moving, so an idle
// direction costs its socket and the frames of its wait.
asio::awaitable<void> pipe(http::Stream& from, http::Stream& to) {
  for (;;) {
    std::error_code waited = co_await from.waitReadable();
    if (waited) break;
    Buffer buf(kTunnelBufferBytes);
    http::IoResult got = co_await from.readSome({buf.get(), kTunnelBufferBytes});
    if (got.n > 0) {
      http::IoResult put = co_await to.writeAll({buf.get(), got.n});
      if (put.ec || put.n < got.n) break;
    }
    if (got.ec) break;
  }
  from.close();
  to.close();
}

// While it lives, the calling thread's cache of freed coroutine frames is held empty, so that
// the frames made meanwhile get blocks of their own size. Asio hands a new frame the first
// cached block that is large enough, often one that a request's far larger frame left; a
// tunnel's frames stay as long as the tunnel.
class ExactFrames {
 public:
  ExactFrames() : thread_(asio::detail::thread_context::top_of_thread_call_stack()) {
    for (void*& block : taken_) block = Info::allocate(Tag(), thread_, 1);
  }
  ~ExactFrames() {
    for (void* block : taken_) Info::deallocate(Tag(), thread_, block, 1);
  }
  ExactFrames(const ExactFrames&) = delete;
  ExactFrames& operator=(const ExactFrames&) = delete;

 private:
  using Info = asio::detail::thread_info_base;
  using Tag = Info::awaitable_frame_tag;
  Info* thread_;
  std::array<void*, Tag::cache_size> taken_;
};

// The tunnel's own task: owns both connections (and with the client's what counts it as open)
// and runs both directions, the one back to the client as a task of its own, until both have
// ended: each closes both connections when it ends, so the other ends at once. Then reports the
// takeover's end, with what escaped either direction. (The awaitable && would spawn both and
// keep a group's state besides, for the tunnel's life.)
asio::awaitable<void> runTunnel(std::unique_ptr<http::Stream> clientConn,
                                std::unique_ptr<http::Stream> backendConn,
                                std::function<void(std::exception_ptr)> reportEnd) {
  http::Stream& client = *clientConn;
  http::Stream& backend = *backendConn;
  http::Event ended;
  bool running = true;
  std::exception_ptr escaped;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::optional<asio::awaitable<void>> toBackend;
  {
    ExactFrames exact;
    toBackend.emplace(pipe(client, backend));
    asio::co_spawn(executor, pipe(backend, client), [&](std::exception_ptr e) {
      running = false;
      escaped = e;
      ended.notify();
    });
  }
  std::exception_ptr own;
  try {
    co_await std::move(*toBackend);
  } catch (...) {
    own = std::current_exception();
    client.close();
    backend.close();
  }
  while (running) {
    std::error_code ec = co_await ended.wait();
    if (ec) {
      client.close();
      backend.close();
    }
  }
  if (reportEnd) reportEnd(own ? own : escaped);
}

// A takeover that no tunnel took on, once the switch returns: its connection is closed and its
// end reported.
struct UnstartedTunnel {
  http::Takeover& takeover;
  bool started = false;
  ~UnstartedTunnel() {
    if (started) return;
    takeover.conn->close();
    if (takeover.ended) takeover.ended(nullptr);
  }
};

}  // namespace

asio::awaitable<void> switchProtocols(http::ReplyWriter& reply, http::Request& outbound,
                                      http::UpstreamReply& upstream) {
  if (auto refusal = refuseSwitch(outbound, upstream)) {
    relayFailure(reply, *refusal);
    co_return;
  }
  std::unique_ptr<http::Stream> backend = upstream.body->takeStream();
  if (!backend) {
    relayFailure(reply,
                 Error("internal error: 101 switching protocols response with non-writable body"));
    co_return;
  }
  Result<http::Takeover> takeover = reply.takeOver();
  if (!takeover) {
    relayFailure(reply, takeover.error());
    co_return;
  }
  UnstartedTunnel unstarted{*takeover};
  http::Stream& client = *takeover->conn;
  // The connection is unbuffered: a completed write has reached the socket, so there is no
  // separate flush that could fail.
  const std::string head = switchHead(reply, upstream);
  http::IoResult headWritten = co_await client.writeAll(head);
  if (headWritten.ec) {
    relayFailure(reply, Error("response write: " + systemErrorText(headWritten.ec)));
    co_return;
  }
  // Bytes the client sent right behind its upgrade request (a first frame, say) go first.
  if (!takeover->buffered.empty()) {
    http::IoResult put = co_await backend->writeAll(takeover->buffered);
    if (put.ec) co_return;
  }
  // Named, not a temporary of a full-expression that holds a co_await.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  ExactFrames exact;
  auto tunnel =
      runTunnel(std::move(takeover->conn), std::move(backend), std::move(takeover->ended));
  unstarted.started = true;
  // runTunnel lets nothing escape.
  asio::co_spawn(executor, std::move(tunnel), asio::detached);
}

}  // namespace frontd::upstream
