// Tests of the protocol switch's refusals, each answered with 502 before any takeover.
#include "upstream/tunnel.hpp"

#include <gtest/gtest.h>

#include "fakes.hpp"

namespace frontd::upstream {
namespace {

using testing::FakeReply;
using testing::Fields;
using testing::headerOf;
using testing::runTask;

class IdleStream : public http::Stream {
 public:
  asio::awaitable<http::IoResult> readSome(std::span<char>) override {
    co_return http::IoResult{asio::error::eof, 0};
  }
  asio::awaitable<http::IoResult> writeAll(std::span<const char> data) override {
    co_return http::IoResult{{}, data.size()};
  }
  asio::awaitable<std::error_code> waitReadable() override { co_return std::error_code(); }
  void close() override {}
};

class TwoWayBody : public http::Body {
 public:
  asio::awaitable<http::IoResult> read(std::span<char>) override {
    co_return http::IoResult{asio::error::eof, 0};
  }
  std::unique_ptr<http::Stream> takeStream() override { return std::make_unique<IdleStream>(); }
};

TEST(SwitchProtocols, RefusesWith502) {
  const Fields websocket = {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}};
  const struct {
    const char* name;
    Fields request;
    Fields reply;
    bool twoWay;
    const char* wantLog;
  } rows[] = {
      // clang-format off
      {"other protocol", websocket, {{"Connection", "upgrade"}, {"Upgrade", "h2c"}}, true,
       "backend tried to switch protocol \"h2c\" when \"websocket\" was requested"},
      {"none asked for", {}, {{"Connection", "upgrade"}, {"Upgrade", "websocket"}}, true,
       "backend tried to switch protocol \"websocket\" when \"\" was requested"},
      {"unprintable", websocket, {{"Connection", "upgrade"}, {"Upgrade", "web\x80socket"}}, true,
       "backend tried to switch to invalid protocol \"web\\x80socket\""},
      {"one-way body", {}, {}, false,
       "internal error: 101 switching protocols response with non-writable body"},
      {"no takeover", websocket, {{"Connection", "Upgrade"}, {"Upgrade", "WebSocket"}}, true,
       "protocols cannot be switched on a fake reply writer"},
      // clang-format on
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    http::Request outbound;
    outbound.header = headerOf(row.request);
    http::UpstreamReply upstream;
    upstream.status = 101;
    upstream.header = headerOf(row.reply);
    if (row.twoWay) {
      upstream.body = std::make_unique<TwoWayBody>();
    } else {
      upstream.body = std::make_unique<testing::FakeBody>(std::deque<testing::FakeBody::Piece>{});
    }
    FakeReply reply;
    ::testing::internal::CaptureStderr();
    runTask(switchProtocols(reply, outbound, upstream));
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.substr(std::min<size_t>(20, log.size())),
              std::string("http: proxy error: ") + row.wantLog + "\n");
    EXPECT_EQ(reply.events, (std::vector<std::string>{"status 502"}));
  }
}

}  // namespace
}  // namespace frontd::upstream
