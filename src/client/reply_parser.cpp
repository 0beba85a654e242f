// A back-end's reply read off the wire. The callbacks only record what llhttp reports; the
// exchange decides what it means once feed() returns.
#include "client/reply_parser.hpp"

#include <cctype>

namespace frontd::client {

namespace {

ReplyParser& self(llhttp_t* p) { return *static_cast<ReplyParser*>(p->data); }

// llhttp's callback return values for on_headers_complete.
constexpr int kReadBody = 0;
constexpr int kNoBody = 1;
constexpr int kNoBodyThenUpgrade = 2;

}  // namespace

const llhttp_settings_t& ReplyParser::settings() {
  static const llhttp_settings_t table = [] {
    llhttp_settings_t s;
    llhttp_settings_init(&s);
    s.on_message_begin = onMessageBegin;
    s.on_status = onStatus;
    s.on_header_field = onHeaderField;
    s.on_header_value = onHeaderValue;
    s.on_header_value_complete = onHeaderValueComplete;
    s.on_headers_complete = onHeadersComplete;
    s.on_body = onBody;
    s.on_message_complete = onMessageComplete;
    return s;
  }();
  return table;
}

ReplyParser::ReplyParser(bool headRequest) : headRequest_(headRequest) {
  llhttp_init(&parser_, HTTP_RESPONSE, &settings());
  parser_.data = this;
}

int ReplyParser::countHeaderBytes(size_t n) {
  headerBytes_ += n;
  if (headerBytes_ <= kMaxHeaderBytes) return HPE_OK;
  llhttp_set_error_reason(&parser_, "header limit");
  return HPE_USER;
}

int ReplyParser::onMessageBegin(llhttp_t* p) {
  ReplyParser& r = self(p);
  r.current_ = ReplyHead();
  r.headerBytes_ = 0;
  return HPE_OK;
}

int ReplyParser::onStatus(llhttp_t* p, const char* at, size_t n) {
  self(p).current_.reason.append(at, n);
  return self(p).countHeaderBytes(n);
}

int ReplyParser::onHeaderField(llhttp_t* p, const char* at, size_t n) {
  self(p).fieldName_.append(at, n);
  return self(p).countHeaderBytes(n);
}

int ReplyParser::onHeaderValue(llhttp_t* p, const char* at, size_t n) {
  self(p).fieldValue_.append(at, n);
  return self(p).countHeaderBytes(n);
}

int ReplyParser::onHeaderValueComplete(llhttp_t* p) {
  ReplyParser& r = self(p);
  // Fields after the final head are the trailer of its chunked body.
  (r.finalHeadSeen_ ? r.trailer_ : r.current_.header).add(r.fieldName_, std::move(r.fieldValue_));
  r.fieldName_.clear();
  r.fieldValue_.clear();
  return HPE_OK;
}

int ReplyParser::onHeadersComplete(llhttp_t* p) {
  ReplyParser& r = self(p);
  ReplyHead& head = r.current_;
  head.status = p->status_code;
  head.protoMajor = p->http_major;
  head.protoMinor = p->http_minor;
  if (p->flags & F_CONTENT_LENGTH) head.contentLength = static_cast<int64_t>(p->content_length);
  head.chunked = (p->flags & F_CHUNKED) != 0;
  int status = head.status;
  r.finalHeadSeen_ = !isInformational(status);
  r.heads_.push_back(std::move(head));
  // After a 101 the connection speaks another protocol: llhttp stops at the end of the head.
  if (status == 101) return kNoBodyThenUpgrade;
  // RFC 9110 sections 6.4.1 and 9.3.2: these replies never carry a body.
  if (isInformational(status) || status == 204 || status == 304 || r.headRequest_) return kNoBody;
  return kReadBody;
}

int ReplyParser::onBody(llhttp_t* p, const char* at, size_t n) {
  self(p).body_.append(at, n);
  return HPE_OK;
}

int ReplyParser::onMessageComplete(llhttp_t* p) {
  ReplyParser& r = self(p);
  if (!r.finalHeadSeen_) return HPE_OK;
  r.complete_ = true;
  // One request, one final reply: whatever follows is not HTTP of ours to parse.
  return HPE_PAUSED;
}

Result<void> ReplyParser::feed(std::string_view data) {
  if (complete_) {
    rest_.append(data);
    return {};
  }
  llhttp_errno_t err = llhttp_execute(&parser_, data.data(), data.size());
  if (err == HPE_OK) return {};
  if (err == HPE_PAUSED || err == HPE_PAUSED_UPGRADE) {
    complete_ = true;
    const char* stop = llhttp_get_error_pos(&parser_);
    rest_.append(stop, data.data() + data.size() - stop);
    return {};
  }
  if (err == HPE_USER) {
    return Error("back-end reply header exceeds " + std::to_string(kMaxHeaderBytes) + " bytes");
  }
  std::string reason = llhttp_get_error_reason(&parser_);
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Error("malformed HTTP response: " + reason);
}

Result<void> ReplyParser::finish() {
  if (complete_) return {};
  llhttp_errno_t err = llhttp_finish(&parser_);
  if ((err == HPE_OK || err == HPE_PAUSED) && complete_) return {};
  return Error(finalHeadSeen_ ? "connection closed before the reply body ended"
                              : "connection closed before the reply header arrived");
}

std::optional<ReplyHead> ReplyParser::takeHead() {
  if (headsTaken_ == heads_.size()) return std::nullopt;
  ReplyHead head = std::move(heads_[headsTaken_++]);
  if (headsTaken_ == heads_.size()) {
    heads_.clear();
    headsTaken_ = 0;
  }
  return head;
}

}  // namespace frontd::client
