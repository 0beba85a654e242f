// readFile: whole files up to their limit.
#include "base/file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace frontd {
namespace {

// Writes a file of each row's size and reads it back with the row's limit. The limit is inclusive:
// 4 bytes pass at 4, while 5 bytes give an error and no shortened content.
TEST(ReadFile, ReadsUpToTheLimitAndRefusesMore) {
  // The process id keeps test processes that run at once off each other's file.
  std::string path = testing::TempDir() + "read_file_test." + std::to_string(getpid());
  struct Row {
    size_t size;
    size_t max;
    bool fits;
  } rows[] = {
      {0, 0, true},           {1, 0, false},           {4, 4, true}, {5, 4, false}, {4, 5, true},
      {200000, 200000, true}, {200001, 200000, false},  // across several reads
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.size) + " bytes, at most " + std::to_string(row.max));
    std::string content(row.size, 'x');
    // The temporary stream closes at the end of this statement, so the content is flushed before
    // readFile opens the path.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    Result<std::string> got = readFile(path, row.max);
    if (row.fits) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, content);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(),
                "read " + path + ": file larger than " + std::to_string(row.max) + " bytes");
    }
  }
  std::remove(path.c_str());
}

}  // namespace
}  // namespace frontd
