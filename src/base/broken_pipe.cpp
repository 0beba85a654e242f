// SIGPIPE on one thread.
#include "base/broken_pipe.hpp"

#include <pthread.h>
#include <signal.h>

#include <ctime>

namespace frontd {

namespace {
sigset_t brokenPipeSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}
}  // namespace

void blockBrokenPipeSignal() {
  const sigset_t set = brokenPipeSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void discardBrokenPipeSignal() {
  const sigset_t set = brokenPipeSet();
  const timespec none{};
  // With a zero timeout sigtimedwait never sleeps: it takes a pending SIGPIPE, or fails at once
  // when none is left, and that failure ends the loop.
  while (sigtimedwait(&set, nullptr, &none) == SIGPIPE) {
  }
}

}  // namespace frontd
