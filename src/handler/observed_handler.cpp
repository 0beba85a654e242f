// Counting and logging the requests that another handler answers.
#include "handler/observed_handler.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "handler/access_log.hpp"
#include "http/reply_head.hpp"

namespace frontd::handler {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes moved for one request: its body and reply, or its tunnel.
struct ByteCounts {
  uint64_t received = 0;
  uint64_t sent = 0;

  ByteCounts& operator+=(const ByteCounts& other) {
    received += other.received;
    sent += other.sent;
    return *this;
  }
};

// What a request's sample and log line say besides how it ended and its ForwardReport:
// borrowed from the request (Text = std::string_view), or kept past it (std::string).
template <typename Text>
struct RequestFacts {
  Clock::time_point start;
  std::chrono::system_clock::time_point wallStart;
  Text client;
  Text host;
  Text method;
  Text target;
  int protoMajor = 1;
  int protoMinor = 1;
};

template <typename To, typename From>
RequestFacts<To> convert(const RequestFacts<From>& f) {
  return {f.start,      f.wallStart,  To(f.client), To(f.host),
          To(f.method), To(f.target), f.protoMajor, f.protoMinor};
}

using BorrowedFacts = RequestFacts<std::string_view>;

// A 502 or 504 that the relay gave because the back-end did not answer in time or at all, not
// one the back-end sent itself.
bool answeredForBackend(int status, const http::ForwardReport& forward) {
  return (status == 502 || status == 504) && forward.replyStatus != status;
}

// The ended request's sample in metrics and its line on accessLog, each when not null.
void record(LineWriter* accessLog, Metrics* metrics, const BorrowedFacts& facts,
            const http::ForwardReport& forward, int status, const ByteCounts& counts,
            bool aborted) {
  const auto duration =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - facts.start);
  if (metrics) {
    metrics->record(RequestSample{
        .endpoint = metrics->labels().indexOf(facts.host),
        .status = status,
        .bytesReceived = counts.received,
        .bytesSent = counts.sent,
        .duration = duration,
        .backendFailed = answeredForBackend(status, forward),
    });
  }
  if (accessLog) {
    accessLog->write(accessLogLine(AccessRecord{
        .time = facts.wallStart,
        .client = facts.client,
        .host = facts.host,
        .method = facts.method,
        .target = facts.target,
        .protoMajor = facts.protoMajor,
        .protoMinor = facts.protoMinor,
        .status = status,
        .bytesSent = counts.sent,
        .bytesReceived = counts.received,
        .duration = duration,
        .aborted = aborted,
        .forward = forward.backendAddr.empty() ? nullptr : &forward,
    }));
  }
}

// The request of a tunnel, which is recorded when the tunnel ends: its handler returns as soon
// as the tunnel has started, and the tunnel may stay open for hours, so the facts are copied
// here then. Whichever of the two ends comes second records it. Counts as an open tunnel for as
// long as it lives (the tunnel's connection and the report of its end hold it).
class TunnelRecord {
 public:
  TunnelRecord(LineWriter* accessLog, Metrics* metrics) : accessLog_(accessLog), metrics_(metrics) {
    if (metrics_) metrics_->tunnelOpened();
  }
  ~TunnelRecord() {
    if (metrics_) metrics_->tunnelClosed();
  }
  TunnelRecord(const TunnelRecord&) = delete;
  TunnelRecord& operator=(const TunnelRecord&) = delete;

  // What the tunnel's connection moves.
  ByteCounts& counts() { return counts_; }

  void requestEnded(const BorrowedFacts& facts, const http::ForwardReport& forward,
                    const ByteCounts& counts, bool aborted) {
    facts_ = convert<std::string>(facts);
    forward_ = forward;
    counts_ += counts;
    endOne(aborted);
  }
  void tunnelEnded(bool aborted) { endOne(aborted); }

 private:
  void endOne(bool aborted) {
    aborted_ = aborted_ || aborted;
    if (++ends_ < 2) return;
    record(accessLog_, metrics_, convert<std::string_view>(facts_), forward_, 101, counts_,
           aborted_);
  }

  LineWriter* accessLog_;
  Metrics* metrics_;
  ByteCounts counts_;
  int ends_ = 0;
  bool aborted_ = false;
  RequestFacts<std::string> facts_;
  http::ForwardReport forward_;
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
  std::unique_ptr<http::Stream> takeStream() override { return inner_.takeStream(); }

 private:
  http::Body& inner_;
  ByteCounts& counts_;
};

// A taken-over client connection, which may outlive the request: it holds its tunnel's record.
class CountingStream final : public http::Stream {
 public:
  CountingStream(std::unique_ptr<http::Stream> inner, std::shared_ptr<TunnelRecord> tunnel)
      : inner_(std::move(inner)), tunnel_(std::move(tunnel)) {}
  asio::awaitable<http::IoResult> readSome(std::span<char> buf) override {
    http::IoResult got = co_await inner_->readSome(buf);
    tunnel_->counts().received += got.n;
    co_return got;
  }
  asio::awaitable<http::IoResult> writeAll(std::span<const char> data) override {
    http::IoResult put = co_await inner_->writeAll(data);
    tunnel_->counts().sent += put.n;
    co_return put;
  }
  asio::awaitable<std::error_code> waitReadable() override { return inner_->waitReadable(); }
  void shutdownSend() override { inner_->shutdownSend(); }
  void close() override { inner_->close(); }
  http::TcpStream* plain() override { return inner_->plain(); }
  void plainMoved(uint64_t received, uint64_t sent) override {
    tunnel_->counts().received += received;
    tunnel_->counts().sent += sent;
    inner_->plainMoved(received, sent);
  }

 private:
  std::unique_ptr<http::Stream> inner_;
  std::shared_ptr<TunnelRecord> tunnel_;
};

// Passes everything to the server's reply writer, noting the final status and the body bytes
// it took.
class CountingReplyWriter final : public http::ReplyWriter {
 public:
  CountingReplyWriter(http::ReplyWriter& inner, ByteCounts& counts, LineWriter* accessLog,
                      Metrics* metrics)
      : inner_(inner), counts_(counts), accessLog_(accessLog), metrics_(metrics) {}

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
    tunnel_ = std::make_shared<TunnelRecord>(accessLog_, metrics_);
    takeover->conn = std::make_unique<CountingStream>(std::move(takeover->conn), tunnel_);
    takeover->ended = [tunnel = tunnel_,
                       inner = std::move(takeover->ended)](std::exception_ptr failure) {
      tunnel->tunnelEnded(failure != nullptr);
      if (inner) inner(failure);
    };
    return takeover;
  }

  int status() const { return status_; }
  // The record of the tunnel the connection was taken over for, if it was.
  const std::shared_ptr<TunnelRecord>& tunnel() const { return tunnel_; }

 private:
  http::ReplyWriter& inner_;
  ByteCounts& counts_;
  LineWriter* accessLog_;
  Metrics* metrics_;
  int status_ = 0;
  std::shared_ptr<TunnelRecord> tunnel_;
};

// The request target for the log: a target in absolute form keeps its scheme and host, with
// any password masked.
std::string targetText(const http::Request& request) {
  return request.url.scheme.empty() ? request.url.requestURI() : request.url.redacted();
}

// When a request began, and the target it named, taken before the handler may change its URL;
// the wall clock and the target only for the access log.
struct Start {
  Clock::time_point start;
  std::chrono::system_clock::time_point wallStart;
  std::string target;
};

Start startOf(const http::Request& request, bool logged) {
  return {Clock::now(),
          logged ? std::chrono::system_clock::now() : std::chrono::system_clock::time_point{},
          logged ? targetText(request) : std::string()};
}

BorrowedFacts factsOf(const Start& begun, const http::Request& request) {
  return {begun.start,    begun.wallStart, request.remoteAddr, request.host,
          request.method, begun.target,    request.protoMajor, request.protoMinor};
}

}  // namespace

std::optional<std::string> ObservedHandler::answerAtOnce(http::ReplyWriter& reply,
                                                         http::Request& request) {
  const Start begun = startOf(request, accessLog_ != nullptr);
  ByteCounts counts;
  CountingReplyWriter counted(reply, counts, accessLog_, metrics_);
  std::optional<std::string> body;
  try {
    body = inner_->answerAtOnce(counted, request);
  } catch (...) {
    record(accessLog_, metrics_, factsOf(begun, request), {}, counted.status(), counts, true);
    throw;
  }
  if (!body) return body;
  // What the reply's write would take of the body: nothing for a status that allows none, and
  // a reply to HEAD takes body bytes and sends none.
  const int status = counted.status() ? counted.status() : 200;
  if (request.method != "HEAD" && http::bodyAllowedForStatus(status)) counts.sent = body->size();
  record(accessLog_, metrics_, factsOf(begun, request), {}, status, counts, false);
  return body;
}

asio::awaitable<void> ObservedHandler::ServeHTTP(http::ReplyWriter& reply, http::Request& request) {
  const Start begun = startOf(request, accessLog_ != nullptr);

  ByteCounts counts;
  http::Body* const serverBody = request.body;
  std::optional<CountingBody> body;
  if (serverBody) request.body = &body.emplace(*serverBody, counts);
  http::ForwardReport forward;
  request.report = &forward;
  std::exception_ptr failure;
  {
    CountingReplyWriter counted(reply, counts, accessLog_, metrics_);
    try {
      co_await inner_->ServeHTTP(counted, request);
    } catch (...) {
      failure = std::current_exception();
    }
    const BorrowedFacts facts = factsOf(begun, request);
    if (counted.tunnel()) {
      counted.tunnel()->requestEnded(facts, forward, counts, failure != nullptr);
    } else {
      // A reply to HEAD takes body bytes and sends none.
      if (request.method == "HEAD") counts.sent = 0;
      record(accessLog_, metrics_, facts, forward, counted.status(), counts, failure != nullptr);
    }
  }
  // The request outlives this frame in the server's.
  request.body = serverBody;
  request.report = nullptr;
  if (failure) std::rethrow_exception(failure);
}

}  // namespace frontd::handler
