// The time limits on what a client connection waits for.
#pragma once

#include <chrono>

namespace frontd::server {

// Each zero when not set: no limit. A wait for input while bytes keep coming is never cut:
// only a request head as a whole and the waits between requests are limited.
struct ConnectionLimits {
  std::chrono::seconds handshake{0};  // TLS: from the accept to the end of the handshake
  std::chrono::seconds header{0};     // HTTP/1.x: from a head's first byte to its end
  std::chrono::seconds idle{0};       // no request in progress: HTTP/1.x from the accept or the
                                      // end of a reply, HTTP/2 while no stream is open

  bool any() const { return handshake.count() || header.count() || idle.count(); }
};

}  // namespace frontd::server
