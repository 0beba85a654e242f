/*
 * Reads the soft descriptor limit, giving the largest value when it is unlimited or cannot be
 * read.
 */
#include "base/open_files.hpp"

#include <sys/resource.h>

#include <limits>

namespace frontd {

std::uint64_t openFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return limit.rlim_cur;
}

}  // namespace frontd
