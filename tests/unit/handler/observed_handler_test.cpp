// Counting and logging around another handler: what it read and wrote, how it ended.
#include "handler/observed_handler.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>

#include "http/abort.hpp"
#include "reply_recorder.hpp"

namespace frontd::handler {
namespace {

using testing::ReplyRecorder;
using testing::runTask;

class FixedBody final : public http::Body {
 public:
  explicit FixedBody(std::string bytes) : bytes_(std::move(bytes)) {}
  asio::awaitable<http::IoResult> read(std::span<char> buf) override {
    if (bytes_.empty()) co_return http::IoResult{asio::error::eof, 0};
    const size_t n = std::min(buf.size(), bytes_.size());
    std::copy_n(bytes_.data(), n, buf.data());
    bytes_.erase(0, n);
    co_return http::IoResult{{}, n};
  }

 private:
  std::string bytes_;
};

// Reads the body whole, reports a back-end, writes a body without a status, and ends as told.
class Inner final : public http::Handler {
 public:
  bool abort = false;
  const http::Body* bodySeen = nullptr;

  asio::awaitable<void> ServeHTTP(http::ReplyWriter& reply, http::Request& request) override {
    bodySeen = request.body;
    char buf[2];
    for (;;) {
      http::IoResult got = co_await request.body->read(buf);
      if (got.ec) break;
    }
    request.report->backendAddr = "127.0.0.1:8080";
    request.report->replyStatus = 200;
    co_await reply.write(std::string_view("abc"));
    if (abort) throw http::TextAbort("stop");
  }
};

std::string valueOf(const std::string& text, const std::string& series) {
  const size_t at = text.find(series + " ");
  if (at == std::string::npos) return "missing";
  const size_t start = at + series.size() + 1;
  return text.substr(start, text.find('\n', start) - start);
}

TEST(ObservedHandler, CountsLogsAndPassesTheEndOn) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Metrics metrics(EndpointLabels({{".test", {{"app", {"http://x", false, ""}}}}}), {});
  auto shared = std::make_shared<Inner>();
  Inner& inner = *shared;
  {
    LineWriter accessLog(fds[1], "test");
    ObservedHandler observed(shared, &accessLog, &metrics);
    for (bool abort : {false, true}) {
      SCOPED_TRACE(abort);
      inner.abort = abort;
      FixedBody body("hello");
      http::Request request;
      request.method = "POST";
      request.host = "app.test";
      request.url.path = "/p";
      request.body = &body;
      ReplyRecorder reply;
      if (abort) {
        EXPECT_THROW(runTask(observed.ServeHTTP(reply, request)), http::TextAbort);
      } else {
        runTask(observed.ServeHTTP(reply, request));
      }
      EXPECT_NE(inner.bodySeen, &body) << "the body is read through a counting one";
      EXPECT_EQ(request.body, &body) << "the server's body is given back";
      EXPECT_EQ(request.report, nullptr);
      EXPECT_EQ(reply.body(), "abc");
    }
  }  // the log is written out
  ::close(fds[1]);
  std::string log(4096, '\0');
  log.resize(static_cast<size_t>(::read(fds[0], log.data(), log.size())));
  ::close(fds[0]);
  for (const char* aborted : {"\"aborted\":false", "\"aborted\":true"}) {
    const size_t at = log.find(aborted);
    ASSERT_NE(at, std::string::npos) << log;
    const size_t begin = at < log.find('\n') ? 0 : log.rfind('\n', at) + 1;
    const std::string line = log.substr(begin, log.find('\n', at) - begin);
    EXPECT_NE(line.find(R"("method":"POST","target":"/p",)"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("status":200,"bytes_sent":3,"bytes_received":5,)"), std::string::npos)
        << line;
    EXPECT_NE(line.find(R"("backend":"127.0.0.1:8080")"), std::string::npos) << line;
  }
  const std::string text = metrics.render();
  EXPECT_EQ(valueOf(text, R"(frontd_requests_total{endpoint="app.test",code="2xx"})"), "2");
  EXPECT_EQ(valueOf(text, R"(frontd_received_bytes_total{endpoint="app.test"})"), "10");
  EXPECT_EQ(valueOf(text, R"(frontd_sent_bytes_total{endpoint="app.test"})"), "6");
}

// Answers app.test at once with a 404, declines every other host.
class AtOnce final : public http::Handler {
 public:
  asio::awaitable<void> ServeHTTP(http::ReplyWriter&, http::Request&) override { co_return; }
  std::optional<std::string> answerAtOnce(http::ReplyWriter& reply,
                                          http::Request& request) override {
    if (request.host != "app.test") return std::nullopt;
    reply.writeStatus(404);
    return "nf\n";
  }
};

TEST(ObservedHandler, AnswersGivenAtOnceAreCountedAndLoggedAsServedOnes) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Metrics metrics(EndpointLabels({{".test", {{"app", {"http://x", false, ""}}}}}), {});
  {
    LineWriter accessLog(fds[1], "test");
    ObservedHandler observed(std::make_shared<AtOnce>(), &accessLog, &metrics);
    for (const char* method : {"GET", "HEAD"}) {
      http::Request request;
      request.method = method;
      request.host = "app.test";
      request.url.path = "/q";
      ReplyRecorder reply;
      EXPECT_EQ(observed.answerAtOnce(reply, request), "nf\n");
      EXPECT_EQ(reply.status(), 404);
    }
    http::Request declined;
    declined.method = "GET";
    declined.host = "other.test";
    ReplyRecorder untouched;
    EXPECT_EQ(observed.answerAtOnce(untouched, declined), std::nullopt);
    EXPECT_FALSE(untouched.status());
  }
  ::close(fds[1]);
  std::string log(4096, '\0');
  log.resize(static_cast<size_t>(::read(fds[0], log.data(), log.size())));
  ::close(fds[0]);
  const std::string get = log.substr(0, log.find('\n'));
  const std::string head =
      log.substr(get.size() + 1, log.find('\n', get.size() + 1) - get.size() - 1);
  EXPECT_EQ(log.size(), get.size() + head.size() + 2) << "a declined request is not logged";
  for (const auto& [line, sent] : {std::pair{get, "3"}, std::pair{head, "0"}}) {
    EXPECT_NE(line.find(R"("target":"/q",)"), std::string::npos) << line;
    EXPECT_NE(line.find(std::string(R"("status":404,"bytes_sent":)") + sent + ","),
              std::string::npos)
        << line;
    EXPECT_NE(line.find(R"("aborted":false)"), std::string::npos) << line;
  }
  const std::string text = metrics.render();
  EXPECT_EQ(valueOf(text, R"(frontd_requests_total{endpoint="app.test",code="4xx"})"), "2");
  EXPECT_EQ(valueOf(text, R"(frontd_sent_bytes_total{endpoint="app.test"})"), "3");
}

}  // namespace
}  // namespace frontd::handler
