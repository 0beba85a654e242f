// A back-end's reply read off the wire. The callbacks only record what llhttp reports and check
// what it lets through; the exchange decides what it means once feed() returns.
#include "client/reply_parser.hpp"

#include <algorithm>
#include <cctype>

#include "http/field_syntax.hpp"

namespace frontd::client {

namespace {

ReplyParser& self(llhttp_t* p) { return *static_cast<ReplyParser*>(p->data); }

// llhttp's callback return values for on_headers_complete.
constexpr int kReadBody = 0;
constexpr int kNoBody = 1;
constexpr int kNoBodyThenUpgrade = 2;

// "HTTP/1.1 " before the status code, which llhttp checks, and one byte more than a code has.
constexpr size_t kCodeStart = 9;
constexpr size_t kStatusStartBytes = kCodeStart + 4;

// RFC 9110 section 15 and RFC 9112 section 4: a status code is three digits, 100 to 999.
// llhttp takes any number of digits, so it reads "0200" as 200 and "20" as 20.
bool isStatusCode(std::string_view statusLine) {
  std::string_view code = statusLine.substr(std::min(kCodeStart, statusLine.size()));
  size_t digits = 0;
  while (digits < code.size() && std::isdigit(static_cast<unsigned char>(code[digits]))) ++digits;
  return digits == 3 && code[0] != '0';
}

// RFC 9112 section 4: reason-phrase = 1*( HTAB / SP / VCHAR / obs-text ). llhttp ends the
// phrase at CR or LF and lets every other control byte through.
bool isReasonText(std::string_view text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

void ReplyParser::PieceText::append(std::string_view piece) {
  if (text_.empty() && !isHeld_) {
    text_ = piece;
    return;
  }
  keep();
  held_.append(piece);
  text_ = held_;
}

void ReplyParser::PieceText::keep() {
  if (isHeld_ || text_.empty()) return;
  held_.assign(text_);
  text_ = held_;
  isHeld_ = true;
}

void ReplyParser::PieceText::dropTrailingBlanks() {
  text_ = text_.substr(0, text_.find_last_not_of(" \t") + 1);
  if (isHeld_) {
    held_.resize(text_.size());
    text_ = held_;
  }
}

void ReplyParser::PieceText::clear() {
  text_ = {};
  held_.clear();
  isHeld_ = false;
}

const llhttp_settings_t& ReplyParser::settings() {
  static const llhttp_settings_t table = [] {
    llhttp_settings_t s;
    llhttp_settings_init(&s);
    s.on_message_begin = onMessageBegin;
    s.on_status = onStatus;
    s.on_status_complete = onStatusComplete;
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

int ReplyParser::fail(std::string text) {
  failure_.emplace(std::move(text));
  return HPE_USER;
}

int ReplyParser::countHeaderBytes(size_t n) {
  headerBytes_ += n;
  if (headerBytes_ <= kMaxHeaderBytes) return HPE_OK;
  return fail("back-end reply header exceeds " + std::to_string(kMaxHeaderBytes) + " bytes");
}

int ReplyParser::onMessageBegin(llhttp_t* p) {
  ReplyParser& r = self(p);
  r.current_ = ReplyHead();
  r.headerBytes_ = 0;
  // feed() learns here where the status line starts, to watch its bytes.
  r.statusStart_.clear();
  return HPE_PAUSED;
}

int ReplyParser::onStatus(llhttp_t* p, const char* at, size_t n) {
  ReplyParser& r = self(p);
  if (!isReasonText({at, n})) return r.fail("malformed HTTP response: invalid reason phrase");
  r.current_.reason.append(at, n);
  return r.countHeaderBytes(n);
}

int ReplyParser::onStatusComplete(llhttp_t* p) {
  ReplyParser& r = self(p);
  if (!isStatusCode(r.statusStart_)) return r.fail("malformed HTTP response: invalid status code");
  // An HTTP/1.1 connection carries HTTP/1.x; llhttp takes 0.9 and 2.0 as well.
  if (p->http_major != 1) return r.fail("malformed HTTP response: invalid HTTP version");
  return HPE_OK;
}

int ReplyParser::onHeaderField(llhttp_t* p, const char* at, size_t n) {
  self(p).fieldName_.append({at, n});
  return self(p).countHeaderBytes(n);
}

int ReplyParser::onHeaderValue(llhttp_t* p, const char* at, size_t n) {
  ReplyParser& r = self(p);
  uint64_t start = r.fed_ + static_cast<uint64_t>(at - r.feedStart_);
  // llhttp skips the CRLF of an obsolete line folding and gives the next line as more of the
  // value; RFC 9112 section 5.2 lets a proxy put one space in place of the folding.
  if (r.valueEnd_ != 0 && start != r.valueEnd_) {
    r.fieldValue_.dropTrailingBlanks();
    r.foldPending_ = true;
  }
  r.valueEnd_ = start + n;
  std::string_view piece(at, n);
  if (r.foldPending_) {
    size_t text = piece.find_first_not_of(" \t");
    if (text == std::string_view::npos) return r.countHeaderBytes(n);
    piece.remove_prefix(text);
    if (!r.fieldValue_.empty()) r.fieldValue_.append(" ");
    r.foldPending_ = false;
  }
  r.fieldValue_.append(piece);
  return r.countHeaderBytes(n);
}

int ReplyParser::onHeaderValueComplete(llhttp_t* p) {
  ReplyParser& r = self(p);
  // RFC 9110 section 5.1 (llhttp takes "X-A " and "X A" as names); in a trailer this fails
  // the body, as any other fault of its framing.
  if (!http::isFieldName(r.fieldName_.view())) {
    return r.fail("malformed HTTP response: invalid header field name");
  }
  if (int limit = r.countHeaderBytes(kFieldLineBytes)) return limit;
  // RFC 9110 section 5.5: llhttp strips the blanks before a value, not those after it.
  r.fieldValue_.dropTrailingBlanks();
  // Fields after the final head are the trailer of its chunked body.
  if (!r.finalHeadSeen_) {
    r.current_.header.add(r.fieldName_.view(), r.fieldValue_.view());
  } else if (http::allowedInTrailer(r.fieldName_.view())) {
    r.trailer_.add(r.fieldName_.view(), r.fieldValue_.view());
  }
  r.fieldName_.clear();
  r.fieldValue_.clear();
  r.valueEnd_ = 0;
  r.foldPending_ = false;
  return HPE_OK;
}

int ReplyParser::onHeadersComplete(llhttp_t* p) {
  ReplyParser& r = self(p);
  ReplyHead& head = r.current_;
  // llhttp frames the body by its flags right after this returns. It takes "chunked" as the
  // final coding only when nothing follows it, blanks included (RFC 9112 section 6.3).
  if (const http::FieldValues* values = head.header.values("Transfer-Encoding")) {
    http::TransferCodings codings;
    for (std::string_view value : *values) codings.add(value);
    switch (codings.framing()) {
      case http::TransferFraming::Chunked:
        p->flags |= F_CHUNKED;
        break;
      case http::TransferFraming::NotChunked:
        p->flags &= static_cast<uint16_t>(~F_CHUNKED);
        break;
      case http::TransferFraming::Malformed:
        return r.fail("malformed HTTP response: invalid transfer-encoding");
    }
  }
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

// llhttp 8.1 skips the two bytes after a chunk's data unseen, so "abcXY" would end a chunk as
// well as "abc\r\n" (RFC 9112 section 7.1). It counts the chunk's size down as it hands its
// data out: none left, and the chunk's CR LF comes next, here or at the start of the next feed.
int ReplyParser::onBody(llhttp_t* p, const char* at, size_t n) {
  ReplyParser& r = self(p);
  if (!r.bodyInPlace_) r.body_.append(at, n);
  if (!(p->flags & F_CHUNKED) || p->content_length != 0) return HPE_OK;
  r.crlfDue_ = 2;
  return r.checkChunkEnd(at + n);
}

int ReplyParser::checkChunkEnd(const char* from) {
  for (; crlfDue_ > 0 && from < feedEnd_; ++from) {
    char due = crlfDue_-- == 2 ? '\r' : '\n';
    if (*from != due) return fail("malformed HTTP response: invalid chunk end");
  }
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
  const char* at = data.data();
  const char* end = data.data() + data.size();
  feedStart_ = at;
  feedEnd_ = end;
  if (checkChunkEnd(at) != HPE_OK) return *failure_;
  llhttp_errno_t err;
  for (;;) {
    size_t peek = std::min(kStatusStartBytes - std::min(kStatusStartBytes, statusStart_.size()),
                           static_cast<size_t>(end - at));
    statusStart_.append(at, peek);
    err = llhttp_execute(&parser_, at, static_cast<size_t>(end - at));
    if (err != HPE_PAUSED || complete_) break;
    // Paused at the start of a message, whose status line begins here.
    at = llhttp_get_error_pos(&parser_);
    llhttp_resume(&parser_);
  }
  fed_ += data.size();
  // A field cut off by the end of these bytes goes on in the next ones.
  fieldName_.keep();
  fieldValue_.keep();
  if (failure_) return *failure_;
  if (err == HPE_OK) return {};
  if (err == HPE_PAUSED || err == HPE_PAUSED_UPGRADE) {
    complete_ = true;
    const char* stop = llhttp_get_error_pos(&parser_);
    rest_.append(stop, data.data() + data.size() - stop);
    return {};
  }
  std::string reason = llhttp_get_error_reason(&parser_);
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Error("malformed HTTP response: " + reason);
}

// llhttp counts an identity body down in content_length; every byte fed before has been parsed,
// so none lies unparsed between the bytes taken and the socket.
uint64_t ReplyParser::bodyBytesToRead() const {
  if (!finalHeadSeen_ || complete_ || !body_.empty()) return 0;
  if ((parser_.flags & F_CONTENT_LENGTH) == 0 || (parser_.flags & F_CHUNKED) != 0) return 0;
  return parser_.content_length;
}

Result<void> ReplyParser::feedBodyInPlace(std::string_view data) {
  bodyInPlace_ = true;
  Result<void> fed = feed(data);
  bodyInPlace_ = false;
  return fed;
}

Result<void> ReplyParser::feedBodyUnseen(uint64_t n) {
  // llhttp counts the bytes of a body of declared length without looking at them.
  static constexpr size_t kPieceBytes = 64 * 1024;
  static const char kUnseen[kPieceBytes] = {};
  while (n > 0) {
    size_t piece = static_cast<size_t>(std::min<uint64_t>(n, kPieceBytes));
    Result<void> fed = feedBodyInPlace({kUnseen, piece});
    if (!fed) return fed;
    n -= piece;
  }
  return {};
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
