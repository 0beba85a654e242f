// Byte streams and bodies: the I/O vocabulary shared by the server, the client and the relay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <system_error>

#include <asio/awaitable.hpp>

namespace frontd::http {

class TcpStream;

// The outcome of one read or write: bytes moved, and the error that ended it (none, eof,
// operation_aborted on cancellation, or the system's error). Bytes may come with an error.
struct IoResult {
  std::error_code ec;
  size_t n = 0;
};

// A two-way byte stream: a TCP connection, or TLS over one. Used only from the worker that
// owns it.
class Stream {
 public:
  virtual ~Stream() = default;
  // Reads what is available, at least one byte, up to buf.size(); eof at the end.
  virtual asio::awaitable<IoResult> readSome(std::span<char> buf) = 0;
  // Writes all of data unless an error comes first.
  virtual asio::awaitable<IoResult> writeAll(std::span<const char> data) = 0;
  // Writes what of data the stream takes now, when it may try without the event loop: the
  // bytes taken (all, some or none) and the error that stopped it; nothing when the write would
  // go through the loop first, or the stream cannot tell. A plain call: a writer whose bytes
  // all go at once takes no coroutine frame for the write. The rest goes with writeAll.
  virtual std::optional<IoResult> writeNow(std::span<const char> /*data*/) { return std::nullopt; }
  // Writes the pieces one after the other, as writeAll would their concatenation, so that a
  // reply's head and body need not be copied together first. This form copies them into one
  // buffer and writes that; a stream that can gather does so instead.
  virtual asio::awaitable<IoResult> writeGathered(std::span<const std::span<const char>> pieces);
  // Waits until a read would not block (or the peer closed), holding no buffer meanwhile.
  virtual asio::awaitable<std::error_code> waitReadable() = 0;
  // Ends the sending direction (a TCP FIN after what was written) while reading goes on: for
  // a lingering close, which reads what the peer still sends so that the close does not
  // become a reset that destroys the reply in flight. Streams without one do nothing.
  virtual void shutdownSend() {}
  // Closes the stream; pending and later operations end with an error. Safe to call twice.
  virtual void close() = 0;
  // This stream when it is a plain TCP connection, whose bytes are those on the wire (no TLS):
  // what may be moved by the kernel with splice(2). Null otherwise. A stream over another gives
  // that one's, but only while it holds no bytes of its own that a read must give first.
  virtual TcpStream* plain() { return nullptr; }
  // Bytes taken off plain() (received) and given to it (sent) by means other than this stream,
  // to be counted as its own reads and writes by a stream that counts them.
  virtual void plainMoved(uint64_t /*received*/, uint64_t /*sent*/) {}
};

// The rest of a body as it lies on a plain TCP connection, unread and undecoded: `left` bytes.
struct RawRest {
  TcpStream* from = nullptr;
  uint64_t left = 0;
};

// A message body read in pieces. End of body is reported as asio::error::eof.
class Body {
 public:
  virtual ~Body() = default;
  virtual asio::awaitable<IoResult> read(std::span<char> buf) = 0;
  // What read would give now when it need not wait (bytes already held here, or the end); none
  // when it would wait, or when the body cannot tell. A plain call: a caller that tries it
  // first takes no coroutine frame for the reads that find their bytes here.
  virtual std::optional<IoResult> readReady(std::span<char> /*buf*/) { return std::nullopt; }
  // Gives the body up: later reads fail, and the source stops sending where it can.
  virtual void close() {}
  // The two-way connection behind the body of a 101 reply, handed over for good: the body no
  // longer reads or closes it. Null for an ordinary body, and once taken.
  virtual std::unique_ptr<Stream> takeStream() { return nullptr; }
  // The rest of the body, when all of it is still to be read from a plain connection as it is
  // (a declared length, no bytes held here, no decoding); none otherwise. Whoever moves bytes
  // off that connection by other means reports them with rawMoved.
  virtual RawRest rawRest() { return {}; }
  // n bytes of rawRest() were taken off its connection; the body counts them as read. A taking
  // that ended with the connection's failure hands it over: the body's next read reports it.
  virtual void rawMoved(uint64_t /*n*/, std::error_code /*failure*/) {}
};

}  // namespace frontd::http
