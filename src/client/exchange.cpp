// One request's connection to its back-end.
#include "client/exchange.hpp"

#include <sys/socket.h>

#include <algorithm>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/ssl/error.hpp>
#include <asio/this_coro.hpp>

#include "client/body_error.hpp"
#include "client/lookup.hpp"
#include "client/request_writer.hpp"

namespace frontd::client {

namespace {
constexpr size_t kReadBufferBytes = 16 * 1024;
}

// The request body as the writer task sees it: nothing more is read from it once the exchange
// has closed, when the request that owns it may be gone.
class Exchange::GuardedBody final : public http::Body {
 public:
  GuardedBody(http::Body& inner, const Exchange& exchange) : inner_(inner), exchange_(exchange) {}
  asio::awaitable<http::IoResult> read(std::span<char> buf) override {
    if (exchange_.closed()) co_return http::IoResult{asio::error::operation_aborted, 0};
    http::IoResult got = co_await inner_.read(buf);
    if (exchange_.closed()) co_return http::IoResult{asio::error::operation_aborted, 0};
    co_return got;
  }

 private:
  http::Body& inner_;
  const Exchange& exchange_;
};

Exchange::Exchange(std::unique_ptr<http::Stream> stream, http::Socket& socket,
                   http::Cancellation* cancel, bool headRequest)
    : stream_(std::move(stream)),
      socket_(socket),
      parser_(headRequest),
      readBuf_(kReadBufferBytes) {
  if (cancel) {
    cancelSubscription_ = cancel->onFire([this] {
      canceled_ = true;
      close();
    });
  }
}

void Exchange::close() {
  if (closed_) return;
  closed_ = true;
  cancelSubscription_.reset();
  if (stream_) stream_->close();
  // A read that waits for the client to send more must end too, also where the body's source
  // lets the stopped wait go round again: a body given up fails every later read.
  if (requestBody_) requestBody_->close();
  writerCancel_.emit(asio::cancellation_type::terminal);
}

// Every back-end connection carries one request and this side ends it, so a close with a FIN
// would leave one TIME_WAIT socket per request on an ephemeral port for a minute. At a few
// thousand requests a second to one back-end address those fill the port range, and every
// connect(2) then searches it for a port whose TIME_WAIT may be reused, which under load is
// slow and contended between the workers. Once the reply has been read to its end and the
// request sent, nothing is left to deliver either way, so the close may be abortive (RST).
void Exchange::closeWithReset() {
  linger abortive{1, 0};
  ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

asio::awaitable<Result<ReplyHead>> Exchange::send(const http::Request& request,
                                                  const std::string& head) {
  // A head the socket takes at once (nearly every one) takes no frame of a write.
  http::IoResult written = stream_->writeNow(head).value_or(http::IoResult{});
  if (!written.ec && written.n < head.size()) {
    const std::span<const char> rest = std::span<const char>(head).subspan(written.n);
    http::IoResult restWritten = co_await stream_->writeAll(rest);
    written = http::IoResult{restWritten.ec, written.n + restWritten.n};
  }
  if (canceled_) co_return canceledError();
  if (written.ec) {
    close();
    co_return Error("write request: " + systemErrorText(written.ec));
  }
  // Sent at once, also under "Expect: 100-continue": the back-end may read it or not.
  if (hasBody(request)) {
    writerRunning_ = true;
    requestBody_ = request.body;
    // Named, not temporaries of a full-expression that holds a co_await: g++ 12 destroys those
    // twice, and this handler holds a reference.
    auto executor = co_await asio::this_coro::executor;
    auto ended = [self = shared_from_this()](std::exception_ptr e) { self->requestBodyEnded(e); };
    asio::co_spawn(executor, writeRequestBody(shared_from_this(), &request),
                   asio::bind_cancellation_slot(writerCancel_.slot(), std::move(ended)));
  }
  // The final head is read here rather than in a coroutine of its own: a frame less per
  // request. Heads that came before a fault count as they would have in reads of their own:
  // the final one is given, and its body read fails.
  std::error_code ec;
  for (;;) {
    while (auto reply = parser_.takeHead()) {
      if (!isInformational(reply->status)) co_return std::move(*reply);
      if (request.onInformational) co_await request.onInformational(reply->status, reply->header);
      if (canceled_) {
        Error canceled = canceledError();
        co_return co_await givenUp(std::move(canceled));
      }
    }
    if (ec) {
      Error failed = headError(ec);
      co_return co_await givenUp(std::move(failed));
    }
    std::optional<http::IoResult> got = fillRefused();
    if (!got) {
      std::span<char> into = readSpace();
      http::IoResult read = co_await stream_->readSome(into);
      got = filled(read, into, false);
    }
    ec = got->ec;
  }
}

asio::awaitable<Result<ReplyHead>> Exchange::givenUp(Error error) {
  // A request body that failed first says best why the back-end gave no reply.
  std::optional<Error> writerError = writerError_;
  close();
  co_await waitForRequestBody();
  if (writerError && !canceled_) co_return *writerError;
  co_return error;
}

asio::awaitable<void> Exchange::writeRequestBody(std::shared_ptr<Exchange> self,
                                                 const http::Request* request) {
  // Stopped by close(), the writer still ends through its own steps: the stopped reads and
  // writes give operation_aborted, and the failed write's cleanup below must run.
  co_await asio::this_coro::throw_if_cancelled(false);
  GuardedBody source(*request->body, *self);
  auto sent = co_await writeBody(*self->stream_, source, request->contentLength, request->trailer);
  if (!sent && !self->closed_) {
    self->writerError_ = sent.error();
    // The back-end must not wait for the rest of a body that will never come; the reply it
    // may still send is read on.
    std::error_code ignored;
    self->socket_.shutdown(http::Socket::shutdown_send, ignored);
  }
}

void Exchange::requestBodyEnded(std::exception_ptr failure) {
  writerRunning_ = false;
  requestBody_ = nullptr;
  writerFailure_ = failure;
  writerDone_.notify();
}

std::string Exchange::takeRest() {
  readBuf_.reset();
  return std::move(parser_.rest());
}

std::unique_ptr<http::Stream> Exchange::takeConnection() {
  closed_ = true;
  cancelSubscription_.reset();
  return std::move(stream_);
}

asio::awaitable<void> Exchange::waitForRequestBody() {
  while (writerRunning_) {
    // Named: g++ 12 miscompiles this co_await as the condition of an if (its frame is resumed
    // at no suspension point).
    std::error_code ec = co_await writerDone_.wait();
    if (ec) close();
  }
  rethrowWriterFailure();
}

void Exchange::rethrowWriterFailure() {
  if (writerFailure_) std::rethrow_exception(std::exchange(writerFailure_, nullptr));
}

Error Exchange::headError(const std::error_code& ec) const {
  if (canceled_) return canceledError();
  if (parseError_) return *parseError_;
  return Error("read reply: " + systemErrorText(ec));
}

std::optional<http::IoResult> Exchange::fillRefused() const {
  auto failed = [](std::error_code ec) { return http::IoResult{ec, 0}; };
  if (closed_ || !readBuf_) {
    return failed(canceled_ ? asio::error::operation_aborted : make_error_code(BodyError::Closed));
  }
  if (parseError_) return failed(parseFailure_);
  if (movedFailure_) return failed(movedFailure_);
  return std::nullopt;
}

http::IoResult Exchange::filled(http::IoResult got, std::span<char> into, bool bodyInPlace) {
  auto failed = [](std::error_code ec) { return http::IoResult{ec, 0}; };
  if (canceled_) return failed(asio::error::operation_aborted);
  if (got.n > 0) {
    std::string_view data(into.data(), got.n);
    auto fed = bodyInPlace ? parser_.feedBodyInPlace(data) : parser_.feed(data);
    if (!fed) {
      parseError_ = fed.error();
      parseFailure_ = BodyError::Malformed;
      return failed(parseFailure_);
    }
  }
  // Many servers end TLS without close_notify; the HTTP framing tells whether the reply was
  // complete, as with a plain TCP close.
  if (got.ec == asio::error::eof || got.ec == asio::ssl::error::stream_truncated) {
    auto finished = parser_.finish();
    if (!finished) {
      parseError_ = finished.error();
      parseFailure_ = BodyError::Truncated;
      return failed(parseFailure_);
    }
    return http::IoResult{std::error_code(), got.n};
  }
  return got;
}

std::span<char> Exchange::readSpace() {
  // The buffer is gone once the exchange is closed, which fillRefused tells before reading.
  return {readBuf_.get(), readBuf_ ? kReadBufferBytes : 0};
}

http::RawRest Exchange::rawRest() {
  if (closed_ || ended_ || parseError_) return {};
  http::TcpStream* plain = stream_->plain();
  if (!plain) return {};
  std::string& pending = parser_.body();
  if (bodyTaken_ < pending.size()) return {};
  pending.clear();
  bodyTaken_ = 0;
  return {plain, parser_.bodyBytesToRead()};
}

void Exchange::rawMoved(uint64_t n, std::error_code failure) {
  if (closed_ || parseError_) return;
  movedFailure_ = failure;
  auto fed = parser_.feedBodyUnseen(n);
  if (!fed) {
    parseError_ = fed.error();
    parseFailure_ = BodyError::Malformed;
  }
}

std::optional<http::IoResult> Exchange::readReady(std::span<char> buf, http::Header& trailer) {
  if (ended_) return http::IoResult{asio::error::eof, 0};
  if (closed_) {
    return http::IoResult{
        canceled_ ? asio::error::operation_aborted : make_error_code(BodyError::Closed), 0};
  }
  std::string& pending = parser_.body();
  if (bodyTaken_ < pending.size()) {
    size_t n = std::min(buf.size(), pending.size() - bodyTaken_);
    std::copy_n(pending.data() + bodyTaken_, n, buf.data());
    bodyTaken_ += n;
    return http::IoResult{std::error_code(), n};
  }
  pending.clear();
  bodyTaken_ = 0;
  // At the end, a request body still being sent (or one that failed) is waited for first.
  if (parser_.complete() && !writerRunning_ && !writerFailure_) {
    endBody(trailer);
    return http::IoResult{asio::error::eof, 0};
  }
  return std::nullopt;
}

void Exchange::endBody(http::Header& trailer) {
  for (const http::Header::Field& field : parser_.trailer().fields()) {
    for (std::string_view value : field.values) trailer.add(field.name, value);
  }
  ended_ = true;
  if (!writerRunning_) closeWithReset();
  close();
}

asio::awaitable<http::IoResult> Exchange::readBody(std::span<char> buf, http::Header& trailer) {
  // The reply's body may be destroyed while this read waits.
  std::shared_ptr<Exchange> keep = shared_from_this();
  for (;;) {
    if (std::optional<http::IoResult> ready = readReady(buf, trailer)) co_return *ready;
    if (parser_.complete()) {
      endBody(trailer);
      co_await waitForRequestBody();
      co_return http::IoResult{asio::error::eof, 0};
    }
    // The rest of a body of declared length goes straight into buf, uncopied.
    const uint64_t direct = std::min<uint64_t>(buf.size(), parser_.bodyBytesToRead());
    std::optional<http::IoResult> got = fillRefused();
    if (!got) {
      std::span<char> into = direct > 0 ? buf.first(direct) : readSpace();
      http::IoResult read = co_await stream_->readSome(into);
      got = filled(read, into, direct > 0);
    }
    if (got->ec) {
      close();
      co_return http::IoResult{got->ec, 0};
    }
    if (direct > 0) co_return *got;
  }
}

}  // namespace frontd::client
