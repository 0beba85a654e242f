// How many workers run for the CPUs and the open-files limit.
#include "server/workers.hpp"

#include <gtest/gtest.h>

#include <limits>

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

}  // namespace
}  // namespace frontd::server
