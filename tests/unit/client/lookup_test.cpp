// runOnLookupPool: the answer comes back on the caller's event loop, and a cancellation ends
// the wait while the lookup runs on.
#include "client/lookup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "backend.hpp"

namespace frontd::client {
namespace {

using testing::runBounded;
using testing::spawn;

const Addresses kLoopback = {asio::ip::make_address("127.0.0.1")};

TEST(RunOnLookupPool, ResumesTheCallerOnItsLoopWithTheAnswer) {
  asio::io_context io;
  std::optional<Result<Addresses>> got;
  std::thread::id resumedOn;
  spawn(io, [&]() -> asio::awaitable<void> {
    // A slow lookup: the caller's loop has nothing else to do meanwhile, and must still be
    // running when the answer comes.
    std::function<Result<Addresses>()> job = [] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return Result<Addresses>(kLoopback);
    };
    got = co_await runOnLookupPool(std::move(job), nullptr);
    resumedOn = std::this_thread::get_id();
  });
  runBounded(io);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->ok());
  EXPECT_EQ(**got, kLoopback);
  EXPECT_EQ(resumedOn, std::this_thread::get_id());
}

TEST(RunOnLookupPool, ACancellationEndsTheWaitWhileTheLookupRunsOn) {
  asio::io_context io;
  http::Cancellation cancel;
  std::promise<void> release;
  std::atomic<bool> released = false, answered = false;
  std::optional<Result<Addresses>> got;
  spawn(io, [&]() -> asio::awaitable<void> {
    std::function<Result<Addresses>()> job = [gate = release.get_future().share(), &released,
                                              &answered] {
      released = gate.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
      // Still slow after the caller has gone: its loop must wait for the answer all the same.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      answered = true;
      return Result<Addresses>(kLoopback);
    };
    got = co_await runOnLookupPool(std::move(job), &cancel);
    release.set_value();
  });
  asio::post(io, [&] { cancel.fire(); });
  runBounded(io);
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->error().text(), "request canceled");
  EXPECT_TRUE(released) << "the wait ended only with the lookup";
  EXPECT_TRUE(answered) << "the loop ended before the answer came back";
}

}  // namespace
}  // namespace frontd::client
