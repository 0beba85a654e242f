// The process's limit on open descriptors.
#pragma once

#include <cstdint>

namespace frontd {

// The soft limit on open descriptors (RLIMIT_NOFILE), read afresh: it may be changed while the
// process runs. No limit reads as the largest value.
std::uint64_t openFileLimit();

}  // namespace frontd
