// Moving bytes from one plain TCP connection to another inside the kernel: splice(2) through a
// pipe, so that they are never copied into this process.
#pragma once

#include <cstdint>
#include <system_error>

#include <asio/awaitable.hpp>

#include "http/cancellation.hpp"
#include "http/socket_stream.hpp"

namespace frontd::http {

// Why spliceBytes stopped.
enum class SpliceStop {
  Done,       // all n bytes went across
  Source,     // `from` ended or failed; every byte taken off it went to `to` first
  Sink,       // `to` failed: its peer has gone
  Cancelled,  // the cancellation fired, or a connection was closed under the move
  NoPipe,     // no pipe: pipe2(2) failed, or the pipes hold their share of the open-files
              // limit; nothing moved, copy instead
  Drained,    // (SpliceUntil::Drained) `from` has nothing more for now; all taken went to `to`
};

// Where a move ends besides its count: only there, waiting for `from` as long as it is silent;
// or as soon as `from` has nothing more to give and the pipe is empty, so that a connection
// that falls silent holds no pipe while it waits.
enum class SpliceUntil { Count, Drained };

// A count for a move that ends only where `from` does (or, with Drained, falls silent).
inline constexpr uint64_t kSpliceUnbounded = UINT64_MAX;

struct SpliceResult {
  SpliceStop stop = SpliceStop::Done;
  std::error_code ec;  // what stopped it early: eof when `from` ended, else the system's error
  uint64_t taken = 0;  // bytes read off `from`
  uint64_t given = 0;  // bytes written to `to`
};

// splice(2) into a socket has no MSG_NOSIGNAL: the calling thread must have SIGPIPE blocked (the
// workers do), or a client that has gone would end the process.
//
// Moves n bytes from `from` to `to` through a pipe of its own, closed when the move ends, with
// whatever it still holds after a failure. Waits on the event loop while a side would block,
// and lets the worker's other tasks run now and then while neither does. A fired cancel ends
// the move at once, also during a wait.
asio::awaitable<SpliceResult> spliceBytes(TcpStream& from, TcpStream& to, uint64_t n,
                                          Cancellation* cancel,
                                          SpliceUntil until = SpliceUntil::Count);

}  // namespace frontd::http
