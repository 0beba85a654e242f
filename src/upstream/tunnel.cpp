// The protocol switch tunnel.
#include "upstream/tunnel.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/buffer.hpp"
#include "base/quote.hpp"
#include "http/event.hpp"
#include "http/splice.hpp"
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

// What one turn of a direction did.
enum class Moved {
  Some,    // bytes, fewer than a copy buffer holds
  Filled,  // a copy buffer's worth or more: more bytes are likely waiting
  Over,    // `from` ended, or a read or write failed
};

// One read off `from` and its write to `to`, through a buffer taken for them. A coroutine of
// its own, so that its buffer, results and waits are no slots of the frame that an idle
// direction holds.
asio::awaitable<Moved> copyOnce(http::Stream& from, http::Stream& to) {
  Buffer buf(kTunnelBufferBytes);
  http::IoResult got = co_await from.readSome({buf.get(), kTunnelBufferBytes});
  if (got.n > 0) {
    http::IoResult put = co_await to.writeAll({buf.get(), got.n});
    if (put.ec || put.n < got.n) co_return Moved::Over;
  }
  if (got.ec) co_return Moved::Over;
  co_return got.n == kTunnelBufferBytes ? Moved::Filled : Moved::Some;
}

// Moves what `from` has socket → pipe → socket inside the kernel until `from` falls silent, when
// both ends are plain TCP; copies once instead over TLS, while a stream still holds bytes of its
// own (those read with the 101, say: a copy reads them out first) or when no pipe can be made (a
// low descriptor limit). Closes both connections when the direction is over (an end, a failure,
// the other direction's close).
asio::awaitable<Moved> spliceOrCopy(http::Stream& from, http::Stream& to) {
  http::TcpStream* source = from.plain();
  http::TcpStream* sink = to.plain();
  if (!source || !sink) co_return co_await copyOnce(from, to);
  http::SpliceResult moved = co_await http::spliceBytes(*source, *sink, http::kSpliceUnbounded,
                                                        nullptr, http::SpliceUntil::Drained);
  from.plainMoved(moved.taken, 0);
  to.plainMoved(0, moved.given);
  switch (moved.stop) {
    case http::SpliceStop::NoPipe:
      co_return co_await copyOnce(from, to);
    case http::SpliceStop::Drained:
      co_return moved.given >= kTunnelBufferBytes ? Moved::Filled : Moved::Some;
    default:
      from.close();
      to.close();
      co_return Moved::Over;
  }
}

// How a direction moves its next burst.
enum class Mode {
  Copy,        // through a buffer
  SpliceRest,  // spliced: the rest of what filled a copy's buffer, from the same wake
  Splice,      // spliced
};

// Moves bytes one way until `from` ends or a read or write fails, then closes both connections,
// which ends the other direction too. A burst is copied through a buffer until a copy fills it;
// what follows it is spliced (spliceOrCopy), and from then on bursts are spliced for as long as
// each moves at least a buffer's worth. The burst right behind the filling copy is not judged:
// it is only the rest of what that wake found waiting, so a sender whose bursts each exceed a
// buffer would otherwise flip between the two every burst and pay for both. A small message so
// costs a read and a write (a pipe would add pipe2(2), two close(2) and a splice(2) more), bulk
// bytes two splice(2) per 64 KiB. The buffer and the pipe are held only while bytes move, so an
// idle direction costs its socket and the frames of its wait.
asio::awaitable<void> pipe(http::Stream& from, http::Stream& to) {
  Mode mode = Mode::Copy;
  for (;;) {
    // On the socket itself, in this frame, once the stream holds no bytes of its own: each
    // stream over it, and the socket's own wait, would hold a frame while the direction idles.
    std::error_code waited;
    if (http::TcpStream* socket = from.plain()) {
      auto [ec] = co_await socket->socket().async_wait(
          asio::ip::tcp::socket::wait_read, asio::experimental::as_tuple(asio::use_awaitable));
      waited = ec;
    } else {
      waited = co_await from.waitReadable();
    }
    if (waited) break;
    if (mode == Mode::Copy) {
      const Moved moved = co_await copyOnce(from, to);
      if (moved == Moved::Over) break;
      if (moved == Moved::Filled) mode = Mode::SpliceRest;
    } else {
      const Moved moved = co_await spliceOrCopy(from, to);
      if (moved == Moved::Over) break;
      if (moved == Moved::Some && mode == Mode::Splice) mode = Mode::Copy;
      if (mode == Mode::SpliceRest) mode = Mode::Splice;
    }
  }
  from.close();
  to.close();
}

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
  asio::co_spawn(executor, pipe(backend, client), [&](std::exception_ptr e) {
    running = false;
    escaped = e;
    ended.notify();
  });
  std::exception_ptr own;
  try {
    co_await pipe(client, backend);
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
  auto tunnel =
      runTunnel(std::move(takeover->conn), std::move(backend), std::move(takeover->ended));
  unstarted.started = true;
  // runTunnel lets nothing escape.
  asio::co_spawn(executor, std::move(tunnel), asio::detached);
}

}  // namespace frontd::upstream
