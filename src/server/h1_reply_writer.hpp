// The reply writer of one HTTP/1.x request: status line, header block and body framing.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "base/buffer.hpp"
#include "http/event.hpp"
#include "http/reply_writer.hpp"
#include "server/h1_client_connection.hpp"
#include "server/h1_client_watch.hpp"
#include "server/reply_header.hpp"

namespace frontd::server {

// The body buffer: a reply whose whole body fits here when the handler returns gets a
// "Content-Length"; a longer one is framed chunked (HTTP/1.1) or by the close (HTTP/1.0).
inline constexpr size_t kReplyBufferSize = 2048;

struct RequestTraits {
  bool isHead = false;
  int protoMinor = 1;
  bool wantsClose = false;  // "Connection: close", or HTTP/1.0 without "keep-alive"
};

// Used on the request's worker; the connection's writes all go through it, one at a time.
class H1ReplyWriter final : public http::ReplyWriter {
 public:
  // Writes on client's socket, which it borrows; takeOver hands it over with the bytes that
  // client's reader and the request's watch have read. Without a watch (a reply given at
  // once), takeOver refuses.
  H1ReplyWriter(ClientConnection& client, ClientWatch* watch, RequestTraits traits);

  http::Header& header() override { return header_.forHandler(); }
  http::Header& trailer() override { return trailer_; }
  asio::awaitable<std::error_code> writeInformational(int status) override;
  void writeStatus(int status) override;
  asio::awaitable<http::IoResult> write(std::span<const char> data) override;
  asio::awaitable<std::error_code> flush() override;
  http::TcpStream* rawSink(uint64_t n) override;
  void rawWritten(uint64_t n) override { written_ += static_cast<int64_t>(n); }
  Result<http::Takeover> takeOver() override;

  // Sends "100 Continue" once, unless the reply has begun (RFC 9110 section 10.1.1).
  asio::awaitable<void> sendContinue();
  // Completes the reply after the handler returned: status 200 when none was written, the
  // buffered body, the last chunk and trailers.
  asio::awaitable<void> finish();

  // write() and finish() without waiting, on a plain socket, for a reply given at once: what
  // the socket does not take at once stays in unsent() (and all that follows goes there too),
  // for the connection's task to send.
  void writeAtOnce(std::span<const char> data);
  void finishAtOnce();
  std::string& unsent() { return unsent_; }
  // The connection must close after this reply: the request or the reply said so, the body
  // ran to the close, the handler wrote less than its "Content-Length", or a write failed.
  bool closeAfter() const { return closeAfter_; }
  bool takenOver() const { return client_.takenOver(); }
  // The final reply's head has gone to the connection: the client has seen the reply begin.
  bool committed() const { return committed_; }

 private:
  enum class Framing { None, Fixed, Chunked, UntilClose };

  // What write() does before anything is sent: the status, the declared length, the buffer.
  // done: the write ends there with result; else rest is still to be emitted.
  struct Intake {
    http::IoResult result;
    bool done = false;
    std::span<const char> rest;
  };
  Intake intake(std::span<const char> data);
  // The pieces of one write, the body bytes uncopied.
  struct Pieces {
    std::array<std::span<const char>, 4> at;
    size_t count = 0;
    std::span<const std::span<const char>> all() const { return {at.data(), count}; }
  };
  // The head when not yet sent, then the buffered body and data; final ends the body.
  Pieces compose(std::span<const char> data, bool final);
  // Sends what compose() makes.
  asio::awaitable<http::IoResult> emit(std::span<const char> data, bool final);
  void sendAtOnce(const Pieces& pieces);
  // After the last write: a body shorter than its declared length leaves the connection unusable.
  void noteShortBody();
  void appendHead(bool final);
  void appendChunkFraming(size_t size, bool final);
  void appendStatusLine(std::string& out, int status) const;
  // One write at a time on the connection: "100 Continue" can come from a body read while an
  // informational reply is being written.
  asio::awaitable<http::IoResult> send(std::span<const std::span<const char>> pieces);

  ClientConnection& client_;
  ClientWatch* watch_;
  RequestTraits traits_;

  ReplyHeader header_;
  http::Header trailer_;
  int status_ = 0;
  int64_t declaredLength_ = -1;
  int64_t written_ = 0;
  bool committed_ = false;  // the head has gone to the connection
  Framing framing_ = Framing::None;
  bool closeAfter_ = false;
  bool continueSent_ = false;

  Buffer body_;          // kReplyBufferSize bytes, taken at the first write before the head is sent
  size_t bodySize_ = 0;  // the bytes in body_ not yet sent
  std::string out_;      // the head and a chunk's size line of one write
  std::string tail_;     // a chunk's end, the last chunk and the trailers of one write
  std::string unsent_;   // of a reply given at once
  bool sending_ = false;
  http::Event sendDone_;  // a write has ended: the next sender may go
};

}  // namespace frontd::server
