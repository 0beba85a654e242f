// The reply channel of one request, the same for HTTP/1.x and HTTP/2.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "http/header.hpp"
#include "http/stream.hpp"

namespace frontd::http {

// A client connection handed over by the HTTP/1.x server, with the bytes it had already read
// past the request (to be consumed before reading conn again). conn carries what counts the
// connection as open, so whoever owns it may keep it past the request's end; its owner calls
// ended once, when it is done with it, with what escaped its task (if anything did), and not
// when that task is destroyed unfinished by a forced stop.
struct Takeover {
  std::unique_ptr<Stream> conn;
  std::string buffered;
  std::function<void(std::exception_ptr)> ended;
};

// Implemented by the server for each request; used on the request's task only. Write errors
// are reported, and callers may ignore them: a client that went away loses the reply. Both
// servers, HTTP/1.x and HTTP/2, keep the same rules, and report what the handler did wrong
// with the same ReplyError values (http/reply_error.hpp).
class ReplyWriter {
 public:
  virtual ~ReplyWriter() = default;

  // Headers of the reply. writeStatus (or the first write or flush, which write status 200)
  // fixes the headers that go out: changes made after it have no effect, even while nothing
  // has been sent yet.
  virtual Header& header() = 0;
  // Trailer fields, sent after the body (HTTP/1.1 chunked framing, or HTTP/2 HEADERS); they may
  // change until the handler returns.
  virtual Header& trailer() = 0;

  // Sends an informational status (100 to 199 but 101) at once, with the current headers less
  // "Content-Length" and "Transfer-Encoding"; the reply stays open for its final status.
  // Errors: invalid_argument for another status, ReplyError::ReplyState once the final status
  // is written or the connection taken over.
  virtual asio::awaitable<std::error_code> writeInformational(int status) = 0;
  // Fixes the final status and headers. Only the first call counts.
  virtual void writeStatus(int status) = 0;
  // Body bytes, after writing status 200 when no status was written. Bytes may be held in the
  // reply's buffer until it fills, flush() or the end of the reply. A status that allows no
  // body (1xx, 204, 304) refuses every write with ReplyError::BodyNotAllowed and takes no
  // byte. A reply to HEAD takes the bytes as the reply to GET would, so that its automatic
  // "Content-Length" is GET's, and sends none of them. Bytes past a declared "Content-Length"
  // never go out.
  virtual asio::awaitable<IoResult> write(std::span<const char> data) = 0;
  // Sends the status, headers and body written so far to the client now.
  virtual asio::awaitable<std::error_code> flush() = 0;
  // The plain TCP connection to which the next n body bytes may be written as they are, by
  // other means than write (splice(2)): only once the head has gone out and nothing is held
  // back, with identity framing, when a body goes out and n fits in the declared length. Null
  // otherwise (TLS, HTTP/2, chunked framing, a reply to HEAD). Bytes written so are reported
  // with rawWritten.
  virtual TcpStream* rawSink(uint64_t /*n*/) { return nullptr; }
  // n body bytes went to rawSink()'s connection.
  virtual void rawWritten(uint64_t /*n*/) {}

  // Hands the client's connection over to the caller; the server no longer touches it.
  // HTTP/2 refuses, with an error text naming the writer's type.
  virtual Result<Takeover> takeOver() = 0;
};

}  // namespace frontd::http
