// How many workers run for the CPUs and the open-files limit.
#include "server/workers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace frontd::server {
namespace {

TEST(WorkerCountFor, OnePerCpuWithinTheDescriptorLimit) {
  constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();
  struct Row {
    unsigned cpus;
    std::uint64_t limit;
    unsigned want;
  } rows[] = {
      {1, 1024, 1},  {15, 1024, 15}, {64, kNoLimit, 64},  // the CPUs decide
      {64, 256, 21}, {15, 48, 4},    {15, 59, 4},         // the limit decides
      {4, 11, 1},    {4, 0, 1},      {0, 1024, 1},        // at least one
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.cpus) + " CPUs, limit " + std::to_string(row.limit));
    EXPECT_EQ(workerCountFor(row.cpus, row.limit), row.want);
  }
}

// Sets *destroyed when the task that holds it is destroyed.
struct DestroyedFlag {
  bool* destroyed;
  ~DestroyedFlag() { *destroyed = true; }
};

asio::awaitable<void> waitForever(bool* destroyed, std::promise<void>* started) {
  DestroyedFlag flag{destroyed};
  asio::steady_timer never(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  started->set_value();
  co_await never.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

// What a suspended task uses is made after the pool and destroyed before it: the tasks must
// go with the threads, not with the pool.
TEST(WorkerPool, TheThreadsTakeTheSuspendedTasksWithThem) {
  Result<WorkerPool> pool = WorkerPool::create(2);
  ASSERT_TRUE(pool);
  bool destroyed[2] = {false, false};
  {
    Result<WorkerPool::Threads> threads = pool->run();
    ASSERT_TRUE(threads);
    for (size_t i = 0; i < 2; ++i) {
      std::promise<void> started;
      asio::co_spawn(pool->context(i), waitForever(&destroyed[i], &started), asio::detached);
      ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    }
  }
  EXPECT_TRUE(destroyed[0]);
  EXPECT_TRUE(destroyed[1]);
}

}  // namespace
}  // namespace frontd::server
