// Counting and logging the requests that another handler answers.
#include "handler/observed_handler.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "handler/access_log.hpp"

namespace frontd::handler {

namespace {

// Bytes moved for one request: its body and reply, or its tunnel.
struct ByteCounts {
  uint64_t received = 0;
  uint64_t sent = 0;
};

class CountingBody final : public http::Body {
 public:
  CountingBody(http::Body& inner, ByteCounts& counts) : inner_(inner), counts_(counts) {}
  asio::awaitable<http::IoResult> read(std::span<char> buf) override {
    http::IoResult got = co_await inner_.read(buf);
    counts_.received += got.n;
    co_return got;
  }
  void close() override { inner_.close(); }
  http::Stream* stream() override { return inner_.stream(); }

 private:
  http::Body& inner_;
  ByteCounts& counts_;
};

// A taken-over client connection; the tunnel that owns it ends before the request does.
class CountingStream final : public http::Stream {
 public:
  CountingStream(std::unique_ptr<http::Stream> inner, ByteCounts& counts)
      : inner_(std::move(inner)), counts_(counts) {}
  asio::awaitable<http::IoResult> readSome(std::span<char> buf) override {
    http::IoResult got = co_await inner_->readSome(buf);
    counts_.received += got.n;
    co_return got;
  }
  asio::awaitable<http::IoResult> writeAll(std::span<const char> data) override {
    http::IoResult put = co_await inner_->writeAll(data);
    counts_.sent += put.n;
    co_return put;
  }
  asio::awaitable<std::error_code> waitReadable() override { return inner_->waitReadable(); }
  void shutdownSend() override { inner_->shutdownSend(); }
  void close() override { inner_->close(); }
  http::TcpStream* plain() override { return inner_->plain(); }
  void plainMoved(uint64_t received, uint64_t sent) override {
    counts_.received += received;
    counts_.sent += sent;
    inner_->plainMoved(received, sent);
  }

 private:
  std::unique_ptr<http::Stream> inner_;
  ByteCounts& counts_;
};

// Passes everything to the server's reply writer, noting the final status and the body bytes
// it took.
class CountingReplyWriter final : public http::ReplyWriter {
 public:
  CountingReplyWriter(http::ReplyWriter& inner, ByteCounts& counts, Metrics* metrics)
      : inner_(inner), counts_(counts), metrics_(metrics) {}
  ~CountingReplyWriter() override {
    if (tunnel_ && metrics_) metrics_->tunnelClosed();
  }

  http::Header& header() override { return inner_.header(); }
  http::Header& trailer() override { return inner_.trailer(); }
  asio::awaitable<std::error_code> writeInformational(int status) override {
    return inner_.writeInformational(status);
  }
  void writeStatus(int status) override {
    if (status_ == 0) status_ = status;
    inner_.writeStatus(status);
  }
  asio::awaitable<http::IoResult> write(std::span<const char> data) override {
    if (status_ == 0) status_ = 200;
    http::IoResult put = co_await inner_.write(data);
    counts_.sent += put.n;
    co_return put;
  }
  asio::awaitable<std::error_code> flush() override {
    if (status_ == 0) status_ = 200;
    return inner_.flush();
  }
  http::TcpStream* rawSink(uint64_t n) override { return inner_.rawSink(n); }
  void rawWritten(uint64_t n) override {
    inner_.rawWritten(n);
    counts_.sent += n;
  }
  Result<http::Takeover> takeOver() override {
    Result<http::Takeover> takeover = inner_.takeOver();
    if (!takeover) return takeover;
    status_ = 101;
    counts_.received += takeover->buffered.size();
    takeover->conn = std::make_unique<CountingStream>(std::move(takeover->conn), counts_);
    tunnel_ = true;
    if (metrics_) metrics_->tunnelOpened();
    return takeover;
  }

  int status() const { return status_; }

 private:
  http::ReplyWriter& inner_;
  ByteCounts& counts_;
  Metrics* metrics_;
  int status_ = 0;
  bool tunnel_ = false;
};

// A 502 or 504 that the relay gave because the back-end did not answer in time or at all, not
// one the back-end sent itself.
bool answeredForBackend(int status, const http::ForwardReport& forward) {
  return (status == 502 || status == 504) && forward.replyStatus != status;
}

// The request target for the log: a target in absolute form keeps its scheme and host, with
// any password masked.
std::string targetText(const http::Request& request) {
  return request.url.scheme.empty() ? request.url.requestURI() : request.url.redacted();
}

}  // namespace

asio::awaitable<void> ObservedHandler::ServeHTTP(http::ReplyWriter& reply, http::Request& request) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const auto wallStart =
      accessLog_ ? std::chrono::system_clock::now() : std::chrono::system_clock::time_point{};
  // Taken now: a redirect replaces the request's URL.
  const std::string target = accessLog_ ? targetText(request) : std::string();

  ByteCounts counts;
  http::Body* const serverBody = request.body;
  std::optional<CountingBody> body;
  if (serverBody) request.body = &body.emplace(*serverBody, counts);
  http::ForwardReport forward;
  request.report = &forward;
  std::exception_ptr failure;
  {
    CountingReplyWriter counted(reply, counts, metrics_);
    try {
      co_await inner_->ServeHTTP(counted, request);
    } catch (...) {
      failure = std::current_exception();
    }
    const auto duration =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
    // A reply to HEAD takes body bytes and sends none.
    if (request.method == "HEAD" && counted.status() != 101) counts.sent = 0;
    if (metrics_) {
      metrics_->record(RequestSample{
          .endpoint = metrics_->labels().indexOf(request.host),
          .status = counted.status(),
          .bytesReceived = counts.received,
          .bytesSent = counts.sent,
          .duration = duration,
          .backendFailed = answeredForBackend(counted.status(), forward),
      });
    }
    if (accessLog_) {
      accessLog_->write(accessLogLine(AccessRecord{
          .time = wallStart,
          .client = request.remoteAddr,
          .host = request.host,
          .method = request.method,
          .target = target,
          .protoMajor = request.protoMajor,
          .protoMinor = request.protoMinor,
          .status = counted.status(),
          .bytesSent = counts.sent,
          .bytesReceived = counts.received,
          .duration = duration,
          .aborted = failure != nullptr,
          .forward = forward.backendAddr.empty() ? nullptr : &forward,
      }));
    }
  }
  // The request outlives this frame in the server's.
  request.body = serverBody;
  request.report = nullptr;
  if (failure) std::rethrow_exception(failure);
}

}  // namespace frontd::handler
