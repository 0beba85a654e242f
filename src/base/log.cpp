// The process logger.
#include "base/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

namespace frontd {

namespace {
std::mutex logMutex;
}

void logLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  // localtime_r fills a caller's own struct; localtime would share one between threads.
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);

  std::string line;
  line.reserve(n + message.size() + 1);
  line.append(stamp, n);
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');

  // Taken once the line is complete, and held across the whole loop: write may accept only part of
  // the line, and the rest must follow before another thread's text.
  std::lock_guard lock(logMutex);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w < 0 && errno == EINTR) continue;
    // Given up silently, as standard error is itself the place for reports.
    if (w <= 0) return;
    p += w;
    left -= static_cast<size_t>(w);
  }
}

std::string continuedLines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out.push_back('\t');
  }
  return out;
}

}  // namespace frontd
