// The catch point of a request's task: each way a handler ends, and the line it logs.
#include "server/handler_call.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "http/abort.hpp"
#include "no_reply.hpp"

namespace frontd::server {
namespace {

using Kind = HandlerOutcome::Kind;

using testing::NoReply;

// A handler that suspends once, so that what it throws crosses a resumption, and then runs body.
class Throwing final : public http::Handler {
 public:
  explicit Throwing(std::function<void()> body) : body_(std::move(body)) {}
  asio::awaitable<void> ServeHTTP(http::ReplyWriter& reply, http::Request&) override {
    co_await reply.flush();
    body_();
  }

 private:
  std::function<void()> body_;
};

TEST(CallHandler, EachWayAHandlerEnds) {
  struct Row {
    const char* name;
    std::function<void()> body;
    Kind kind;
    const char* text;
  } rows[] = {
      {"returns", [] {}, Kind::Completed, ""},
      {"text abort", [] { throw http::TextAbort("not impl: home"); }, Kind::Aborted,
       "not impl: home"},
      {"silent abort", [] { throw http::SilentAbort(); }, Kind::Silent, ""},
      {"runtime error", [] { throw std::runtime_error("broken"); }, Kind::Failed, "broken"},
      {"not an exception", [] { throw 7; }, Kind::Failed, "unknown exception"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    asio::io_context ctx;
    Throwing handler(row.body);
    NoReply reply;
    http::Request request;
    auto future = asio::co_spawn(ctx, callHandler(handler, reply, request), asio::use_future);
    ctx.run();
    HandlerOutcome outcome = future.get();
    EXPECT_EQ(outcome.kind, row.kind);
    EXPECT_EQ(outcome.text, row.text);
    EXPECT_EQ(outcome.abnormal(), row.kind != Kind::Completed);
    bool logged = row.kind == Kind::Aborted || row.kind == Kind::Failed;
    EXPECT_EQ(!outcome.trace.empty(), logged);
  }
}

}  // namespace
}  // namespace frontd::server
