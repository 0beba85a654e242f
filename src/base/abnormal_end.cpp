// The abnormal end of the process.
#include "base/abnormal_end.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/log.hpp"
#include "base/trace.hpp"

namespace frontd {

[[noreturn]] void abnormalEnd(std::string_view errorText) {
  std::fflush(nullptr);
  std::string out = "panic: " + continuedLines(errorText);
  out += "\n\ncalls, innermost first:\n";
  out += callTrace(65536, 2);
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w <= 0) break;
    p += w;
    left -= static_cast<size_t>(w);
  }
  // _Exit: worker threads may still run, so static destructors must not.
  std::_Exit(2);
}

}  // namespace frontd
