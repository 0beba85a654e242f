// The deadline timer: its action runs once the limit has passed, never once replaced, disarmed
// or its owner gone, and a re-arm moves the wait under way only when it must end sooner.
#include "http/deadline.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

namespace frontd::http {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Runs fn after delay, as a step of the scenario that the other timers order.
void after(asio::steady_timer& timer, milliseconds delay, std::function<void()> fn) {
  timer.expires_after(delay);
  timer.async_wait([fn = std::move(fn)](const std::error_code& ec) {
    if (!ec) fn();
  });
}

TEST(Deadline, RunsItsActionOnceAfterTheLimitAndNeverInsideArm) {
  asio::io_context io;
  Deadline deadline(io.get_executor());
  int runs = 0;
  deadline.arm(milliseconds(5), [&] { ++runs; });
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(deadline.armed());
  io.run();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(deadline.armed());
}

TEST(Deadline, ADisarmedOrReplacedLimitNeverRuns) {
  asio::io_context io;
  Deadline deadline(io.get_executor());
  std::string ran;
  deadline.arm(milliseconds(5), [&] { ran += "first "; });
  deadline.disarm();
  EXPECT_FALSE(deadline.armed());
  io.run();
  EXPECT_EQ(ran, "");

  io.restart();
  deadline.arm(milliseconds(5), [&] { ran += "replaced "; });
  deadline.arm(milliseconds(5), [&] { ran += "second "; });
  io.run();
  EXPECT_EQ(ran, "second ");
}

// A later deadline keeps the wait under way and waits on from its end; the marker, due between
// the first limit and the second, must come first.
TEST(Deadline, ALaterDeadlineIsWaitedForInFull) {
  asio::io_context io;
  Deadline deadline(io.get_executor());
  asio::steady_timer rearm(io), marker(io);
  std::string order;
  deadline.arm(milliseconds(30), [&] { order += "early "; });
  after(rearm, milliseconds(10),
        [&] { deadline.arm(milliseconds(60), [&] { order += "deadline "; }); });
  after(marker, milliseconds(40), [&] { order += "marker "; });
  io.run();
  EXPECT_EQ(order, "marker deadline ");
}

// A sooner deadline, or the owner's end, ends the long wait under way: run() returns at once
// instead of after the hour.
TEST(Deadline, ASoonerDeadlineOrTheOwnersEndCutsTheWaitUnderWay) {
  asio::io_context io;
  auto began = std::chrono::steady_clock::now();
  int runs = 0;
  {
    Deadline deadline(io.get_executor());
    deadline.arm(seconds(3600), [&] { runs += 100; });
    deadline.arm(milliseconds(5), [&] { ++runs; });
    io.run();
    EXPECT_EQ(runs, 1);

    io.restart();
    deadline.arm(seconds(3600), [&] { runs += 100; });
  }
  io.run();
  EXPECT_EQ(runs, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - began, seconds(600));
}

}  // namespace
}  // namespace frontd::http
