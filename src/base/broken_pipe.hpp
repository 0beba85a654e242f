// SIGPIPE on one thread: a write to a pipe or socket whose reader has gone raises it on the
// writing thread, and its default action ends the process. Blocked, the write fails with EPIPE
// instead and the signal stays pending on that thread alone, where it is taken away again.
#pragma once

namespace frontd {

// Blocks SIGPIPE on the calling thread.
void blockBrokenPipeSignal();
// Takes a pending SIGPIPE away from the calling thread, after a write failed with EPIPE.
void discardBrokenPipeSignal();

}  // namespace frontd
