// Exchangers: what sends a request to a back-end and gives its reply.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "http/header.hpp"
#include "http/request.hpp"
#include "http/stream.hpp"

namespace frontd::http {

// A back-end's final reply. The body is read after RoundTrip returns; trailer holds the
// announced names at first and every trailer field received once the body has been read to
// its end. For a 101 reply whose "Connection" holds "upgrade" and whose "Upgrade" is
// non-empty, body->takeStream() gives the back-end connection.
struct UpstreamReply {
  int status = 0;
  int protoMajor = 1;
  int protoMinor = 1;
  std::string reason;
  Header header;
  Header trailer;
  int64_t contentLength = -1;  // -1 when none is declared (chunked, to the close, decompressed)
  std::unique_ptr<Body> body;  // never null
};

class Exchanger {
 public:
  virtual ~Exchanger() = default;
  // Sends the request and gives the final reply as soon as its header has arrived. Runs on the
  // request's task; reports informational replies to request.onInformational.
  virtual asio::awaitable<Result<std::unique_ptr<UpstreamReply>>> RoundTrip(Request& request) = 0;
};

}  // namespace frontd::http
