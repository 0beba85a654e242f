// HTTP/2 request bodies and reply writers.
#include "server/h2_stream.hpp"

#include <algorithm>
#include <cstring>

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "http/reply_error.hpp"
#include "http/reply_head.hpp"

namespace frontd::server {

namespace {

// Body bytes held before the header is committed: a reply whose whole body fits gets an
// automatic "Content-Length", and sniffing sees its first bytes.
constexpr size_t kBodyBufferSize = 4096;
// Body bytes queued for the data source before write() waits for the connection.
constexpr size_t kQueueLimit = 64 * 1024;

ssize_t readReplyData(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* dataFlags,
                      nghttp2_data_source* source, void*) {
  return static_cast<H2Stream*>(source->ptr)->reply.produce(buf, length, dataFlags);
}

// Drops the consumed front of a buffer once it is at least half of it, so a buffer that is
// read while it is filled stays bounded by what is unread.
void compact(std::string& buffer, size_t& start) {
  if (start == buffer.size()) {
    buffer.clear();
    start = 0;
  } else if (start >= buffer.size() / 2) {
    buffer.erase(0, start);
    start = 0;
  }
}

const std::error_code kStreamGone = asio::error::connection_reset;
const std::error_code kBeyondDeclaredLength =
    make_error_code(http::ReplyError::ContentLengthExceeded);

}  // namespace

void H2Stream::consume(size_t n) {
  if (n == 0 || host.ended()) return;
  nghttp2_session_consume(host.session(), id, n);
  host.wakeWriter();
}

void H2Stream::dropBody() {
  bodyDropped = true;
  discardInbox();
}

void H2Stream::discardInbox() {
  consume(inbox.size() - inboxStart);
  inbox.clear();
  inboxStart = 0;
}

asio::awaitable<http::IoResult> H2Body::read(std::span<char> buf) {
  H2Stream& s = stream_;
  while (true) {
    if (s.bodyDropped) co_return http::IoResult{asio::error::operation_aborted, 0};
    size_t available = s.inbox.size() - s.inboxStart;
    if (available > 0 || buf.empty()) {
      size_t n = std::min(available, buf.size());
      std::memcpy(buf.data(), s.inbox.data() + s.inboxStart, n);
      s.inboxStart += n;
      compact(s.inbox, s.inboxStart);
      s.consume(n);
      co_return http::IoResult{{}, n};
    }
    if (s.bodyFailed) co_return http::IoResult{kStreamGone, 0};
    if (s.bodyEnded) co_return http::IoResult{asio::error::eof, 0};
    if (std::error_code ec = co_await s.changed.wait()) co_return http::IoResult{ec, 0};
  }
}

void H2Body::close() { stream_.dropBody(); }

bool H2ReplyWriter::gone() const {
  return stream_.closed || stream_.endSubmitted || stream_.host.ended();
}

// RFC 9113 section 6.5.2: a client that gets a larger block than it takes refuses the reply,
// or ends the whole connection.
bool H2ReplyWriter::fits(const H2HeaderBlock& block) const {
  uint32_t announced = nghttp2_session_get_remote_settings(stream_.host.session(),
                                                           NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE);
  return block.listSize() <= sendableListSize(announced);
}

bool H2ReplyWriter::sendsBody() const {
  return http::bodyAllowedForStatus(status_) && stream_.request.method != "HEAD";
}

void H2ReplyWriter::writeStatus(int status) {
  if (status_ != 0) return;
  status_ = status;
  header_.fix();
}

asio::awaitable<std::error_code> H2ReplyWriter::writeInformational(int status) {
  if (gone()) co_return kStreamGone;
  if (status < 100 || status > 199 || status == 101) co_return asio::error::invalid_argument;
  if (status_ != 0) co_return make_error_code(http::ReplyError::ReplyState);
  H2HeaderBlock block(status, header_.forHandler());
  // The final reply still follows, so an informational one the client cannot take is left out.
  if (!fits(block)) co_return std::make_error_code(std::errc::message_size);
  nghttp2_submit_headers(stream_.host.session(), NGHTTP2_FLAG_NONE, stream_.id, nullptr,
                         block.data(), block.size(), nullptr);
  stream_.host.wakeWriter();
  co_return std::error_code();
}

asio::awaitable<http::IoResult> H2ReplyWriter::write(std::span<const char> data) {
  if (gone()) co_return http::IoResult{kStreamGone, 0};
  writeStatus(200);
  if (!http::bodyAllowedForStatus(status_)) {
    co_return http::IoResult{make_error_code(http::ReplyError::BodyNotAllowed), 0};
  }
  if (committed_ && !sendsBody()) co_return http::IoResult{{}, data.size()};  // HEAD
  int64_t before = written_;
  size_t n = data.size();
  if (declared_ >= 0) n = std::min<size_t>(n, static_cast<size_t>(declared_ - written_));
  queue_.append(data.data(), n);
  written_ += static_cast<int64_t>(n);
  // The bytes taken: commit may cut those beyond the "content-length" it sends.
  auto taken = [&] {
    size_t took = static_cast<size_t>(written_ - before);
    return http::IoResult{took < data.size() ? kBeyondDeclaredLength : std::error_code(), took};
  };
  if (!committed_) {
    if (queue_.size() > kBodyBufferSize) commit(false);
    co_return taken();
  }
  resumeData();
  while (queue_.size() - queueStart_ > kQueueLimit && !gone()) {
    // Cancelled while it waits, the write has still taken the bytes: they are queued.
    if (std::error_code ec = co_await stream_.changed.wait())
      co_return http::IoResult{ec, taken().n};
  }
  if (gone()) co_return http::IoResult{kStreamGone, 0};
  co_return taken();
}

asio::awaitable<std::error_code> H2ReplyWriter::flush() {
  if (gone()) co_return kStreamGone;
  writeStatus(200);
  if (!committed_) commit(false);
  resumeData();
  while (queue_.size() > queueStart_ && !gone()) {
    if (std::error_code ec = co_await stream_.changed.wait()) co_return ec;
  }
  co_return gone() ? kStreamGone : std::error_code();
}

Result<http::Takeover> H2ReplyWriter::takeOver() {
  return Error("cannot switch protocols using reply writer type frontd::server::H2ReplyWriter");
}

void H2ReplyWriter::finish() {
  if (gone()) return;
  writeStatus(200);
  finished_ = true;
  if (!trailer_.empty()) trailerBlock_.emplace(0, trailer_);
  if (committed_) {
    resumeData();
  } else {
    commit(true);
  }
}

void H2ReplyWriter::commit(bool complete) {
  committed_ = true;
  http::completeReplyHeader(header_.sent(), status_, stream_.request.method == "HEAD", queue_,
                            complete);
  // The table as sent is fixed: the handler's later changes go to a copy.
  const H2HeaderBlock& block = headBlock_.emplace(status_, header_.sent());
  if (!fits(block)) {
    headBlock_.reset();
    refuse();
    return;
  }
  // RFC 9113 section 8.1.1: the DATA frames add up to the "content-length" sent.
  if (sendsBody()) declared_ = block.contentLength();
  if (declared_ >= 0 && written_ > declared_) {
    queue_.resize(static_cast<size_t>(declared_));
    written_ = declared_;
  }
  bool body = sendsBody() && !(complete && queue_.empty() && !hasTrailer() && !shortOfDeclared());
  if (!sendsBody()) queue_.clear();
  nghttp2_data_provider source{};
  source.source.ptr = &stream_;
  source.read_callback = readReplyData;
  headBlock_->lendTexts();
  nghttp2_submit_response(stream_.host.session(), stream_.id, block.data(), block.size(),
                          body ? &source : nullptr);
  stream_.host.wakeWriter();
}

// Nothing of the reply has gone out: a 502 stands in for the head the client cannot take, and
// ends the stream. The handler's further writes fail.
void H2ReplyWriter::refuse() {
  queue_.clear();
  http::Header header;
  header.set("Date", http::httpDateNow());
  header.set("Content-Length", "0");
  H2HeaderBlock block(502, header);
  if (!fits(block)) {
    stream_.host.resetStream(stream_, NGHTTP2_INTERNAL_ERROR);
    return;
  }
  nghttp2_submit_response(stream_.host.session(), stream_.id, block.data(), block.size(), nullptr);
  stream_.endSubmitted = true;
  stream_.changed.notify();
  stream_.host.wakeWriter();
}

bool H2ReplyWriter::hasTrailer() const { return trailerBlock_ && trailerBlock_->size() > 0; }

bool H2ReplyWriter::shortOfDeclared() const { return declared_ >= 0 && written_ < declared_; }

void H2ReplyWriter::resumeData() {
  if (deferred_) {
    deferred_ = false;
    nghttp2_session_resume_data(stream_.host.session(), stream_.id);
  }
  stream_.host.wakeWriter();
}

void H2ReplyWriter::submitTrailer() {
  // Head and body have gone out: a trailer the client cannot take leaves only the reset.
  if (!fits(*trailerBlock_)) {
    stream_.host.resetStream(stream_, NGHTTP2_INTERNAL_ERROR);
    return;
  }
  // The handler has returned: the trailer table no longer changes.
  trailerBlock_->lendTexts();
  nghttp2_submit_trailer(stream_.host.session(), stream_.id, trailerBlock_->data(),
                         trailerBlock_->size());
  stream_.host.wakeWriter();
}

ssize_t H2ReplyWriter::produce(uint8_t* buf, size_t length, uint32_t* dataFlags) {
  size_t n = std::min(length, queue_.size() - queueStart_);
  std::memcpy(buf, queue_.data() + queueStart_, n);
  queueStart_ += n;
  compact(queue_, queueStart_);
  if (n > 0) stream_.changed.notify();
  if (queue_.empty() && finished_) {
    // A body that ends short of its "content-length" is cut off: once its last bytes have
    // gone, this failure makes nghttp2 reset the stream with INTERNAL_ERROR.
    if (shortOfDeclared()) {
      return n > 0 ? static_cast<ssize_t>(n)
                   : static_cast<ssize_t>(NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE);
    }
    *dataFlags |= NGHTTP2_DATA_FLAG_EOF;
    if (hasTrailer()) {
      *dataFlags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      stream_.host.trailerDue(stream_.id);
    }
    return static_cast<ssize_t>(n);
  }
  if (n == 0) {
    deferred_ = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(n);
}

}  // namespace frontd::server
