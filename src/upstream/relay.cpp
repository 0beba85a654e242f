// The reverse-proxy relay.
#include "upstream/relay.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <memory>
#include <optional>

#include <asio/error.hpp>
#include <asio/this_coro.hpp>

#include "base/buffer.hpp"
#include "base/log.hpp"
#include "base/quote.hpp"
#include "http/abort.hpp"
#include "http/field_syntax.hpp"
#include "http/splice.hpp"
#include "upstream/outbound.hpp"
#include "upstream/relay_failure.hpp"
#include "upstream/reply_head_limit.hpp"
#include "upstream/tunnel.hpp"

namespace frontd::upstream {

namespace {

constexpr size_t kCopyBufferBytes = 32 * 1024;
constexpr size_t kSmallestCopyBuffer = 1024;
// The least rest of a body that is spliced rather than copied: below about a copy buffer's
// worth, the pipe's own system calls (pipe2, two close) cost more than the copies they save.
constexpr uint64_t kLeastSpliced = kCopyBufferBytes;

// Informational replies are relayed while the request's task waits in RoundTrip; `done` is
// set when RoundTrip returns, after which none may touch the reply. The client awaits each
// report before it reads on, so the reports never overlap one another or the final reply.
// `done` lives in the relay's frame, beside the outbound request that holds the hook.
asio::awaitable<void> relayInformational(http::ReplyWriter& reply, const bool& done, int status,
                                         const http::Header& header) {
  if (done) co_return;
  reply.header().addAll(header);
  co_await reply.writeInformational(status);
  // What the handler set before forwarding went out with this reply; the final reply carries
  // only what the back-end sends.
  reply.header().clear();
}

bool isEventStream(const http::Header& header) {
  std::string_view type = header.get("Content-Type");
  return http::equalFold(http::trimBlanks(type.substr(0, type.find(';'))), "text/event-stream");
}

// The copy buffer for a body of this declared length (-1: none): the whole body when it is
// shorter than the full buffer, in a power-of-two size that the per-thread recycling keeps. A
// small reply then takes a small block, which many requests in flight can share the recycled
// ones of, instead of 32 KiB each.
size_t copyBufferBytes(int64_t contentLength) {
  if (contentLength < 0 || contentLength >= static_cast<int64_t>(kCopyBufferBytes)) {
    return kCopyBufferBytes;
  }
  return std::max(kSmallestCopyBuffer, std::bit_ceil(static_cast<size_t>(contentLength)));
}

// Where the rest of the body may be moved now, inside the kernel: the client's connection when
// both are plain TCP, the reply takes the bytes as they are and enough are left; else null (not
// yet, with bytes held in this process or the head not out, or not at all). A plain function:
// most bodies are never spliced, and a coroutine would cost a frame at every look.
http::TcpStream* spliceSink(http::ReplyWriter& reply, const http::RawRest& rest) {
  if (!rest.from || rest.left < kLeastSpliced) return nullptr;
  return reply.rawSink(rest.left);
}

// Moves the rest of the body from the back-end's connection to the client's; false when the
// client has gone or the request was cancelled. Otherwise the splice is done, or impossible for
// good, and the body's next reads meet the end or the failure.
asio::awaitable<bool> spliceRest(http::ReplyWriter& reply, http::Body& body,
                                 const http::RawRest& rest, http::TcpStream& to,
                                 http::Cancellation* cancel) {
  http::SpliceResult moved = co_await http::spliceBytes(*rest.from, to, rest.left, cancel);
  // After the back-end's end or failure every byte taken has gone to the client; the body's next
  // read meets the end, or gives the failure handed over here, as the copy would. Without a
  // pipe the copy does it all.
  bool failedSource = moved.stop == http::SpliceStop::Source && moved.ec != asio::error::eof;
  body.rawMoved(moved.taken, failedSource ? moved.ec : std::error_code());
  reply.rawWritten(moved.given);
  bool brokenOff =
      moved.stop == http::SpliceStop::Sink || moved.stop == http::SpliceStop::Cancelled;
  co_return !brokenOff;
}

// Copies the back-end body to the client; false when it broke off. Only a read failure that
// is not the request's cancellation is logged: a write failure means the client has gone.
asio::awaitable<bool> copyBody(http::ReplyWriter& reply, http::Body& body, size_t bufferBytes,
                               bool flushEach, http::Cancellation* cancel) {
  Buffer buf(bufferBytes);
  bool maySplice = !flushEach;
  for (;;) {
    if (maySplice) {
      http::RawRest rest = body.rawRest();
      if (http::TcpStream* to = spliceSink(reply, rest)) {
        bool goesOn = co_await spliceRest(reply, body, rest, *to, cancel);
        if (!goesOn) co_return false;
        maySplice = false;
      }
    }
    // Bytes already here (a small reply's body came with its head) take no frame of a read.
    const std::span<char> space(buf.get(), bufferBytes);
    http::IoResult got;
    if (std::optional<http::IoResult> ready = body.readReady(space)) {
      got = *ready;
    } else {
      got = co_await body.read(space);
    }
    if (got.n > 0) {
      http::IoResult put = co_await reply.write({buf.get(), got.n});
      if (put.ec || put.n < got.n) co_return false;
      if (flushEach && co_await reply.flush()) co_return false;
    }
    if (!got.ec) continue;
    if (got.ec == asio::error::eof) co_return true;
    bool cancelled = got.ec == asio::error::operation_aborted || (cancel && cancel->fired());
    if (!cancelled) logLine("http: proxy error: read body: " + systemErrorText(got.ec));
    co_return false;
  }
}

// The final reply's status and headers, set on the reply; whether its body goes out piece by
// piece. The rest (the body and the trailers) is relayed in the relay's own frame.
bool startFinalReply(http::ReplyWriter& reply, http::UpstreamReply& upstream) {
  // Event streams and replies of unknown length go out piece by piece. The status and headers
  // are flushed before the first body read, so the client sees them while the back-end is
  // still silent; on this one-task design that takes no timer task and no lock.
  const bool flushEach = upstream.contentLength < 0 || isEventStream(upstream.header);
  stripHopHeaders(upstream.header);
  reply.header().addAll(std::move(upstream.header));
  if (!upstream.trailer.empty()) {
    std::string announced;
    for (const auto& field : upstream.trailer.fields()) {
      if (!announced.empty()) announced += ", ";
      announced += field.name;
    }
    reply.header().add("Trailer", std::move(announced));
  }
  reply.writeStatus(upstream.status);
  return flushEach;
}

// The inbound body as the outbound request carries it. The server completes the inbound
// request's trailer when the body ends, after the outbound copy was made; the upstream client
// sends the outbound request's, so they are copied over at that point.
class TrailerPassingBody final : public http::Body {
 public:
  TrailerPassingBody(http::Body& inner, const http::Header& from, http::Header& to)
      : inner_(inner), from_(from), to_(to) {}
  asio::awaitable<http::IoResult> read(std::span<char> buf) override {
    http::IoResult got = co_await inner_.read(buf);
    if (got.ec == asio::error::eof) to_ = from_;
    co_return got;
  }
  void close() override { inner_.close(); }

 private:
  http::Body& inner_;
  const http::Header& from_;
  http::Header& to_;
};

// Closes the inbound body however the relay ends.
struct InboundBodyCloser {
  http::Body* body;
  ~InboundBodyCloser() {
    if (body) body->close();
  }
};

}  // namespace

asio::awaitable<void> relayRequest(http::ReplyWriter& reply, http::Request& request,
                                   http::Exchanger& exchanger, const url::URL& target,
                                   std::chrono::seconds headLimit) {
  InboundBodyCloser closer{request.body};
  http::Request outbound = request;
  std::optional<TrailerPassingBody> body;
  if (request.body && request.contentLength != 0) {
    outbound.body = &body.emplace(*request.body, request.trailer, outbound.trailer);
  } else {
    outbound.body = nullptr;
  }
  rewriteTarget(outbound, target);

  // Taken before the hop-by-hop fields go: "Connection" and "Upgrade" are among them. With
  // those gone and no close flag on the record, the back-end is never asked to close.
  const std::string protocol = upgradeProtocol(outbound.header);
  if (!isPrintableProtocol(protocol)) {
    relayFailure(reply, Error("client tried to switch to invalid protocol " + quote(protocol)));
    co_return;
  }
  stripHopHeaders(outbound.header);
  if (http::anyValueHasToken(request.header, "Te", "trailers")) {
    outbound.header.set("Te", "trailers");
  }
  if (!protocol.empty()) {
    outbound.header.set("Connection", "Upgrade");
    outbound.header.set("Upgrade", protocol);
  }
  appendForwardedFor(outbound.header, request.remoteAddr);
  // An empty value keeps the upstream client from sending an agent of its own.
  if (!outbound.header.has("User-Agent")) {
    outbound.header.set(http::CanonicalName("User-Agent"), "");
  }

  // Captured by reference, the hook fits in the function object: nothing is allocated for it.
  bool done = false;
  outbound.onInformational = [&reply, &done](int status, const http::Header& header) {
    return relayInformational(reply, done, status, header);
  };
  ReplyHeadLimit limit(headLimit, request.cancel, co_await asio::this_coro::executor);
  outbound.cancel = limit.cancellation();
  outbound.body = limit.body(outbound.body);
  using Clock = std::chrono::steady_clock;
  const Clock::time_point exchangeStart = request.report ? Clock::now() : Clock::time_point{};
  auto result = co_await exchanger.RoundTrip(outbound);
  limit.stop();
  done = true;
  if (request.report) {
    request.report->untilReplyHead = Clock::now() - exchangeStart;
    if (result) request.report->replyStatus = result.value()->status;
  }
  if (!result) {
    if (limit.expired()) {
      relayFailure(reply, Error("timeout awaiting response headers"), 504);
    } else {
      relayFailure(reply, result.error());
    }
    co_return;
  }
  http::UpstreamReply& upstream = *result.value();
  if (upstream.status == 101) {
    co_await switchProtocols(reply, outbound, upstream);
    co_return;
  }
  // The final reply: headers, status, body and trailers.
  const bool flushEach = startFinalReply(reply, upstream);
  if (flushEach) co_await reply.flush();
  const bool complete = co_await copyBody(
      reply, *upstream.body, copyBufferBytes(upstream.contentLength), flushEach, request.cancel);
  upstream.body->close();
  if (!complete) throw http::SilentAbort{};

  if (upstream.trailer.empty()) co_return;
  // Fixes chunked framing on HTTP/1.1, the one that can carry trailers.
  co_await reply.flush();
  reply.trailer().addAll(upstream.trailer);
}

}  // namespace frontd::upstream
