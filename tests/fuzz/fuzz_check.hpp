// How a fuzz target reports a property that did not hold: a crash, so that libFuzzer keeps
// the input and shows what was wrong.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace frontd::fuzz {

// Writes what did not hold, and detail (the input, what came out) on the lines after, to
// standard error; then aborts.
[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) {
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::abort();
}

}  // namespace frontd::fuzz
