// The wake-up event: every waiter woken, a notify before the wait kept, a cancelled wait ended
// alone.
#include "http/event.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <system_error>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

namespace frontd::http {
namespace {

// Runs what is ready; the context stops whenever it runs out of work, so each round restarts it.
void runReady(asio::io_context& io) {
  io.restart();
  io.poll();
}

asio::awaitable<void> waitOnce(Event& event, std::optional<std::error_code>& ended) {
  ended = co_await event.wait();
}

// A coroutine that waits once and records how its wait ended.
void startWaiter(asio::io_context& io, Event& event, std::optional<std::error_code>& ended,
                 asio::cancellation_signal* cancel = nullptr) {
  if (cancel) {
    asio::co_spawn(io, waitOnce(event, ended),
                   asio::bind_cancellation_slot(cancel->slot(), asio::detached));
  } else {
    asio::co_spawn(io, waitOnce(event, ended), asio::detached);
  }
}

asio::awaitable<void> waitTwice(Event& event, int& woken) {
  for (int i = 0; i < 2; ++i) {
    if (!co_await event.wait()) ++woken;
  }
}

// Two tasks that wait in turn (a body reader and a reply writer): the first to resume waits
// again before the second has resumed, and the next notify must still reach both.
TEST(Event, EveryNotifyWakesEveryWaiter) {
  asio::io_context io;
  Event event;
  int a = 0, b = 0;
  asio::co_spawn(io, waitTwice(event, a), asio::detached);
  asio::co_spawn(io, waitTwice(event, b), asio::detached);
  runReady(io);
  EXPECT_EQ(a + b, 0);
  event.notify();
  runReady(io);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
  event.notify();
  runReady(io);
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 2);
}

TEST(Event, ANotifyBeforeTheWaitIsKeptOnce) {
  asio::io_context io;
  Event event;
  event.notify();
  event.notify();
  std::optional<std::error_code> first, second;
  startWaiter(io, event, first);
  runReady(io);
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  startWaiter(io, event, second);
  runReady(io);
  EXPECT_FALSE(second);
  event.notify();
  runReady(io);
  EXPECT_TRUE(second);
}

TEST(Event, ACancelledWaitEndsAloneAndLaterNotifiesStillWakeTheOthers) {
  asio::io_context io;
  Event event;
  asio::cancellation_signal cancel;
  std::optional<std::error_code> cancelled, other;
  startWaiter(io, event, cancelled, &cancel);
  startWaiter(io, event, other);
  runReady(io);
  cancel.emit(asio::cancellation_type::terminal);
  runReady(io);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, asio::error::operation_aborted);
  EXPECT_FALSE(other);

  // The cancelled wait left no trace: a notify goes to the one still waiting, and one while
  // nobody waits is kept, not taken by the cancelled one.
  event.notify();
  runReady(io);
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  event.notify();
  std::optional<std::error_code> next;
  startWaiter(io, event, next);
  runReady(io);
  EXPECT_TRUE(next);
}

TEST(Event, ACancellationAfterTheNotifyChangesNothing) {
  asio::io_context io;
  Event event;
  asio::cancellation_signal cancel;
  std::optional<std::error_code> woken, later;
  startWaiter(io, event, woken, &cancel);
  runReady(io);
  event.notify();
  // Before the woken coroutine runs: its wait has left the event already.
  cancel.emit(asio::cancellation_type::terminal);
  startWaiter(io, event, later);
  runReady(io);
  ASSERT_TRUE(woken);
  EXPECT_FALSE(*woken);
  EXPECT_FALSE(later);
  event.notify();
  runReady(io);
  EXPECT_TRUE(later);
}

}  // namespace
}  // namespace frontd::http
