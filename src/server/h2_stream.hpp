// One HTTP/2 stream as its handler task sees it: the request with its streamed body, and the
// reply writer that feeds nghttp2's deferred data source.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "http/cancellation.hpp"
#include "http/event.hpp"
#include "http/header.hpp"
#include "http/reply_writer.hpp"
#include "http/request.hpp"
#include "http/stream.hpp"
#include "server/h2_fields.hpp"
#include "server/h2_request.hpp"
#include "server/reply_header.hpp"

namespace frontd::server {

struct H2Stream;

// The connection as its streams see it. Streams call it from their handler tasks, never from
// inside an nghttp2 callback.
class H2StreamHost {
 public:
  virtual ~H2StreamHost() = default;
  virtual nghttp2_session* session() = 0;
  // True once the connection has ended: nothing more reaches the client.
  virtual bool ended() const = 0;
  // Tells the connection's writer that the session may have frames to send.
  virtual void wakeWriter() = 0;
  // Called from the data source: the stream's body has ended and its trailer is to follow.
  virtual void trailerDue(int32_t streamId) = 0;
  // Submits RST_STREAM with errorCode, once; the stream's body reads fail from then on.
  virtual void resetStream(H2Stream& stream, uint32_t errorCode) = 0;
};

// The request body, read as DATA frames arrive. Each byte read is reported to the session as
// consumed, so the client's window reopens only as fast as the handler reads.
class H2Body final : public http::Body {
 public:
  explicit H2Body(H2Stream& stream) : stream_(stream) {}
  asio::awaitable<http::IoResult> read(std::span<char> buf) override;
  void close() override;

 private:
  H2Stream& stream_;
};

class H2ReplyWriter final : public http::ReplyWriter {
 public:
  explicit H2ReplyWriter(H2Stream& stream) : stream_(stream) {}

  http::Header& header() override { return header_.forHandler(); }
  http::Header& trailer() override { return trailer_; }
  asio::awaitable<std::error_code> writeInformational(int status) override;
  void writeStatus(int status) override;
  asio::awaitable<http::IoResult> write(std::span<const char> data) override;
  asio::awaitable<std::error_code> flush() override;
  Result<http::Takeover> takeOver() override;

  // Ends the reply when the handler has returned: commits what is still held and lets the
  // data source end the stream.
  void finish();
  // Submits the trailer block, or resets the stream when the client cannot take it; called by
  // the connection after its data source ended the body.
  void submitTrailer();
  // nghttp2's data source: copies queued body bytes into buf.
  ssize_t produce(uint8_t* buf, size_t length, uint32_t* dataFlags);

 private:
  bool sendsBody() const;
  bool fits(const H2HeaderBlock& block) const;
  bool hasTrailer() const;
  bool shortOfDeclared() const;
  void commit(bool complete);
  void refuse();
  void resumeData();
  bool gone() const;

  H2Stream& stream_;
  ReplyHeader header_;
  http::Header trailer_;
  int status_ = 0;
  bool committed_ = false;  // the HEADERS frame is submitted
  bool finished_ = false;   // the handler has returned: no more body
  bool deferred_ = false;   // the data source waits for resumeData()
  // The final reply's header block and the trailer as they are sent; nghttp2 reads their texts
  // in place when it packs the frames, so they live as long as the stream.
  std::optional<H2HeaderBlock> headBlock_;
  // Made when the handler has returned.
  std::optional<H2HeaderBlock> trailerBlock_;
  int64_t declared_ = -1;  // the "content-length" sent with a reply that has a body, or -1
  int64_t written_ = 0;    // body bytes taken from the handler
  // Body bytes: held until commit, then queued for the data source from queueStart_ on.
  std::string queue_;
  size_t queueStart_ = 0;
};

// The record of one stream, shared by the connection and the stream's handler task.
struct H2Stream {
  H2Stream(H2StreamHost& host, int32_t id) : host(host), id(id), body(*this), reply(*this) {}

  H2StreamHost& host;
  const int32_t id;
  // Wakes the handler's tasks: body bytes, room in the reply queue, the stream's end. The body
  // reader and the reply writer may wait on it at once.
  http::Event changed;

  // Recorded by the session callbacks, acted on by the connection once the session returns.
  H2FieldBlock headFields;     // the request's header block
  H2FieldBlock trailerFields;  // the trailer block
  size_t fieldBytes = 0;       // both blocks, counted as SETTINGS_MAX_HEADER_LIST_SIZE
  bool fieldsTooLarge = false;
  bool headReady = false;       // the request's header block is complete
  bool headEndsStream = false;  // ... and came with END_STREAM: no body
  bool trailerReady = false;    // the trailer block is complete
  bool endStreamReceived = false;

  http::Request request;
  http::Cancellation cancel;

  // Received body bytes not yet read by the handler, from inboxStart on.
  std::string inbox;
  size_t inboxStart = 0;
  int64_t bodyReceived = 0;
  bool bodyEnded = false;    // END_STREAM arrived and the body is whole
  bool bodyFailed = false;   // malformed, reset or the connection ended: reads fail
  bool bodyDropped = false;  // nobody reads the body any more: received bytes are discarded
  // RST_STREAM, or a reply that ends the stream in place of one the client cannot take, is
  // submitted: nothing more goes out.
  bool endSubmitted = false;
  bool closed = false;  // nghttp2 has closed the stream

  H2Body body;
  H2ReplyWriter reply;

  // Hands received bytes back to the session's windows.
  void consume(size_t n);
  // Stops reading the body: what is held and what still comes is consumed unread.
  void dropBody();
  // Consumes the held body bytes unread.
  void discardInbox();
};

}  // namespace frontd::server
