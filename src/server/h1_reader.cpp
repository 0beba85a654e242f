// Reads HTTP/1.x requests with llhttp.
//
// The llhttp callbacks only record: texts are appended to one string and the end of the head
// and of the message pause the parser, so that the reader acts between llhttp_execute calls.
// Body bytes are copied straight into the caller's buffer: no more input is fed to llhttp
// than the caller's buffer holds, and framing never makes body bytes out of nothing.
#include "server/h1_reader.hpp"

#include <algorithm>
#include <cstring>

#include <asio/error.hpp>

#include "server/h1_error.hpp"

namespace frontd::server {

namespace {

constexpr size_t kReadBufferSize = 16 * 1024;

RequestReader& self(llhttp_t* p) { return *static_cast<RequestReader*>(p->data); }

}  // namespace

const llhttp_settings_t& RequestReader::settings() {
  static const llhttp_settings_t s = [] {
    llhttp_settings_t s;
    llhttp_settings_init(&s);
    s.on_url = onUrl;
    s.on_header_field = onHeaderField;
    s.on_header_field_complete = onHeaderFieldComplete;
    s.on_header_value = onHeaderValue;
    s.on_headers_complete = onHeadersComplete;
    s.on_body = onBody;
    s.on_message_complete = onMessageComplete;
    return s;
  }();
  return s;
}

RequestReader::RequestReader(http::Stream& stream) : stream_(stream) {
  llhttp_init(&parser_, HTTP_REQUEST, &settings());
  parser_.data = this;
}

int RequestReader::onUrl(llhttp_t* p, const char* at, size_t n) {
  RequestReader& r = self(p);
  if (r.targetSize_ == 0) r.targetOffset_ = r.text_.size();
  r.text_.append(at, n);
  r.targetSize_ += n;
  return 0;
}

int RequestReader::onHeaderField(llhttp_t* p, const char* at, size_t n) {
  RequestReader& r = self(p);
  if (!r.naming_) {
    r.spans_.push_back(FieldSpan{r.text_.size(), 0, 0, 0});
    r.naming_ = true;
  }
  r.text_.append(at, n);
  r.spans_.back().nameSize += n;
  return 0;
}

int RequestReader::onHeaderFieldComplete(llhttp_t* p) {
  RequestReader& r = self(p);
  r.naming_ = false;
  r.spans_.back().valueOffset = r.text_.size();
  return 0;
}

int RequestReader::onHeaderValue(llhttp_t* p, const char* at, size_t n) {
  RequestReader& r = self(p);
  r.text_.append(at, n);
  r.spans_.back().valueSize += n;
  return 0;
}

int RequestReader::onHeadersComplete(llhttp_t* p) {
  self(p).headComplete_ = true;
  return HPE_PAUSED;
}

int RequestReader::onBody(llhttp_t* p, const char* at, size_t n) {
  RequestReader& r = self(p);
  if (r.bodyOut_.empty()) {
    r.bodyDiscarded_ += n;
    return 0;
  }
  if (n > r.bodyOut_.size() - r.bodyFilled_) return HPE_USER;  // cannot happen: input is capped
  std::memcpy(r.bodyOut_.data() + r.bodyFilled_, at, n);
  r.bodyFilled_ += n;
  return 0;
}

int RequestReader::onMessageComplete(llhttp_t* p) {
  self(p).messageComplete_ = true;
  return HPE_PAUSED;
}

std::span<char> RequestReader::spareRoom() {
  if (begin_ == end_) begin_ = end_ = 0;
  if (!buffer_) {
    buffer_ = std::make_unique<char[]>(kReadBufferSize);
    capacity_ = kReadBufferSize;
  }
  if (end_ == capacity_ && begin_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  return {buffer_.get() + end_, capacity_ - end_};
}

asio::awaitable<http::IoResult> RequestReader::fill() {
  std::span<char> room = spareRoom();
  http::IoResult r = co_await stream_.readSome(room);
  end_ += r.n;
  co_return r;
}

llhttp_errno_t RequestReader::parse(size_t maxBytes, size_t* consumed) {
  spareRoom();  // llhttp needs a valid pointer even for no input
  const char* data = buffer_.get() + begin_;
  size_t n = std::min(end_ - begin_, maxBytes);
  llhttp_errno_t err = llhttp_execute(&parser_, data, n);
  *consumed = err == HPE_OK ? n : static_cast<size_t>(llhttp_get_error_pos(&parser_) - data);
  begin_ += *consumed;
  if (err == HPE_PAUSED) llhttp_resume(&parser_);
  return err;
}

asio::awaitable<HeadStatus> RequestReader::readHead() {
  releaseHead();
  targetSize_ = 0;
  naming_ = headComplete_ = messageComplete_ = false;
  bodyDone_ = true;
  bodyError_.clear();
  size_t headBytes = 0;
  while (!headComplete_) {
    if (!hasBuffered()) {
      http::IoResult r = co_await fill();
      if (r.n == 0) co_return HeadStatus::End;
    }
    size_t consumed;
    llhttp_errno_t err = parse(SIZE_MAX, &consumed);
    headBytes += consumed;
    if (headBytes > kMaxHeadBytes) co_return HeadStatus::TooLarge;
    if (err == HPE_PAUSED_H2_UPGRADE) co_return HeadStatus::VersionNotSupported;
    if (err != HPE_OK && !headComplete_) co_return HeadStatus::Malformed;
  }
  finishHead();
  bool supported = head_.protoMajor == 1 && (head_.protoMinor == 0 || head_.protoMinor == 1);
  co_return supported ? HeadStatus::Ok : HeadStatus::VersionNotSupported;
}

void RequestReader::finishHead() {
  head_.method = llhttp_method_name(static_cast<llhttp_method_t>(parser_.method));
  head_.protoMajor = parser_.http_major;
  head_.protoMinor = parser_.http_minor;
  head_.target = std::string_view(text_).substr(targetOffset_, targetSize_);
  head_.fields.clear();
  for (const FieldSpan& s : spans_) {
    head_.fields.emplace_back(std::string_view(text_).substr(s.nameOffset, s.nameSize),
                              std::string_view(text_).substr(s.valueOffset, s.valueSize));
  }
  head_.upgrade = parser_.upgrade != 0;
  int64_t declared = (parser_.flags & F_CHUNKED) ? -1 : static_cast<int64_t>(parser_.content_length);
  // llhttp reports the end of a message without a body at the next call, even with no input.
  size_t consumed;
  parse(0, &consumed);
  head_.hasBody = !messageComplete_;
  head_.contentLength = head_.hasBody ? declared : 0;
  bodyDone_ = messageComplete_;
}

void RequestReader::releaseHead() {
  head_.fields = {};
  head_.target = {};
  text_ = {};
  spans_ = {};
}

void RequestReader::moveTrailers(http::Header& trailer) {
  std::string_view text(text_);
  for (const FieldSpan& s : spans_) {
    trailer.add(text.substr(s.nameOffset, s.nameSize),
                std::string(text.substr(s.valueOffset, s.valueSize)));
  }
  text_ = {};
  spans_ = {};
}

asio::awaitable<std::error_code> RequestReader::stepBody(size_t maxInput, http::Header* trailer) {
  if (bodyError_) co_return bodyError_;
  if (!hasBuffered()) {
    http::IoResult r = co_await fill();
    if (r.n == 0) {
      bodyError_ = r.ec == asio::error::eof ? make_error_code(H1Error::UnexpectedEof) : r.ec;
      co_return bodyError_;
    }
  }
  size_t consumed;
  llhttp_errno_t err = parse(maxInput, &consumed);
  if (messageComplete_) {
    bodyDone_ = true;
    if (trailer) {
      moveTrailers(*trailer);
    } else {
      releaseHead();
    }
  } else if (err != HPE_OK) {
    bodyError_ = make_error_code(H1Error::MalformedBody);
  } else if (text_.size() > kMaxHeadBytes) {
    bodyError_ = make_error_code(H1Error::TrailersTooLarge);
  }
  co_return bodyError_;
}

asio::awaitable<http::IoResult> RequestReader::readBody(std::span<char> buf,
                                                        http::Header& trailer) {
  while (!bodyDone_ && !buf.empty()) {
    bodyOut_ = buf;
    bodyFilled_ = 0;
    std::error_code ec = co_await stepBody(buf.size(), &trailer);
    bodyOut_ = {};
    if (ec || bodyFilled_ > 0) co_return http::IoResult{ec, bodyFilled_};
  }
  co_return http::IoResult{bodyDone_ ? asio::error::eof : std::error_code(), 0};
}

asio::awaitable<bool> RequestReader::discardBody(size_t limit) {
  bodyDiscarded_ = 0;
  while (!bodyDone_) {
    std::error_code ec = co_await stepBody(SIZE_MAX, nullptr);
    if (ec || bodyDiscarded_ > limit) co_return false;
  }
  co_return true;
}

asio::awaitable<void> RequestReader::drainInput(size_t limit) {
  size_t dropped = 0;
  while (dropped < limit) {
    begin_ = end_ = 0;
    http::IoResult r = co_await fill();
    if (r.n == 0) break;
    dropped += r.n;
  }
  begin_ = end_ = 0;
}

void RequestReader::append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (capacity_ - end_ < bytes.size()) {
    size_t held = end_ - begin_;
    size_t capacity = std::max(kReadBufferSize, held + bytes.size());
    auto grown = std::make_unique<char[]>(capacity);
    if (held > 0) std::memcpy(grown.get(), buffer_.get() + begin_, held);
    buffer_ = std::move(grown);
    capacity_ = capacity;
    begin_ = 0;
    end_ = held;
  }
  std::memcpy(buffer_.get() + end_, bytes.data(), bytes.size());
  end_ += bytes.size();
}

std::string RequestReader::takeBuffered() {
  std::string bytes(buffer_.get() + begin_, end_ - begin_);
  begin_ = end_ = 0;
  releaseIdleBuffers();
  return bytes;
}

void RequestReader::releaseIdleBuffers() {
  releaseHead();
  if (hasBuffered()) return;
  buffer_.reset();
  capacity_ = begin_ = end_ = 0;
}

}  // namespace frontd::server
