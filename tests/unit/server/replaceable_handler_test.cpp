// A worker's handler replaced while a request is in flight.
#include "server/replaceable_handler.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "http/event.hpp"
#include "no_reply.hpp"
#include "run_task.hpp"

namespace frontd::server {
namespace {

// Records which handler served each request; a request to "/wait" waits for release.
class NamedHandler final : public http::Handler {
 public:
  // The list and the event are held by reference and shared by the old and the new handler, so
  // both must outlive the handlers.
  NamedHandler(std::string name, std::vector<std::string>& served, http::Event& release)
      : name_(std::move(name)), served_(served), release_(release) {}
  asio::awaitable<void> ServeHTTP(http::ReplyWriter&, http::Request& request) override {
    // The name is recorded after the wait, so served lists requests in the order they finish, not
    // the order they began.
    if (request.url.path == "/wait") co_await release_.wait();
    served_.push_back(name_ + " " + request.url.path);
  }

 private:
  std::string name_;
  std::vector<std::string>& served_;
  http::Event& release_;
};

using testing::NoReply;

TEST(ReplaceableHandler, ARequestInFlightKeepsTheHandlerItBeganWith) {
  std::vector<std::string> served;
  http::Event release;
  // The pointer is moved into the handler below, leaving the test with a weak one only. It can
  // then tell when the last user of the old handler is gone.
  auto old = std::make_shared<NamedHandler>("old", served, release);
  std::weak_ptr<http::Handler> oldAlive = old;
  ReplaceableHandler handler(std::move(old));
  NoReply reply;
  http::Request slow, fast;
  slow.url.path = "/wait";
  fast.url.path = "/now";
  bool slowEnded = false;
  testing::runTask([&]() -> asio::awaitable<void> {
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, handler.ServeHTTP(reply, slow),
                   [&](std::exception_ptr) { slowEnded = true; });
    // Gives the slow request a turn to start and reach its wait. Were the handler replaced before
    // that, the new one might serve it.
    co_await asio::post(ex, asio::use_awaitable);
    handler.replace(std::make_shared<NamedHandler>("new", served, release));
    // The replaced handler is still alive because the suspended request holds it.
    EXPECT_FALSE(oldAlive.expired());
    co_await handler.ServeHTTP(reply, fast);
    EXPECT_EQ(served, std::vector<std::string>{"new /now"});
    // Released only after the fast request has finished, which proves that the two handlers
    // overlapped.
    release.notify();
    while (!slowEnded) co_await asio::post(ex, asio::use_awaitable);
  }());
  EXPECT_EQ(served, (std::vector<std::string>{"new /now", "old /wait"}));
  // With the slow request ended, nothing holds the old handler any more.
  EXPECT_TRUE(oldAlive.expired());
}

}  // namespace
}  // namespace frontd::server
