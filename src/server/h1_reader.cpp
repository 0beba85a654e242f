// Reads HTTP/1.x requests with llhttp.
//
// The llhttp callbacks only record: texts are appended to one string and the end of the head
// and of the message pause the parser, so that the reader acts between llhttp_execute calls.
// Body bytes are copied straight into the caller's buffer: no more input is fed to llhttp
// than the caller's buffer holds, and framing never makes body bytes out of nothing.
//
// llhttp knows a fixed list of methods and refuses any other, while every token is a method
// (RFC 9110 section 9.1) and one unknown here is the handler's to judge. So the reader takes
// the method from the request line itself and hands llhttp a stand-in instead: the framing of
// a request does not depend on its method, CONNECT excepted, which llhttp gets as it is, like
// PRI, whose request line starts the HTTP/2 connection preface.
#include "server/h1_reader.hpp"

#include <algorithm>
#include <cstring>

#include <asio/error.hpp>

#include "http/field_syntax.hpp"
#include "server/h1_error.hpp"

namespace frontd::server {

namespace {

// A request head of a few hundred bytes is read and parsed in the small buffer; the large one
// is taken for longer heads and for bodies.
constexpr size_t kSmallBufferSize = 1024;
constexpr size_t kReadBufferSize = 16 * 1024;
// A method that llhttp accepts with "HTTP/" versions only (GET would let "RTSP/1.0" pass).
constexpr std::string_view kStandInMethod = "PUT";
// Fields of a head that most requests do not exceed.
constexpr size_t kCommonFields = 16;

}  // namespace

MethodToken findMethod(std::string_view input) {
  MethodToken token;
  while (token.skipped < input.size() &&
         (input[token.skipped] == '\r' || input[token.skipped] == '\n')) {
    ++token.skipped;
  }
  std::string_view line = input.substr(token.skipped);
  size_t n = 0;
  while (n < line.size() && n <= kMaxMethodBytes && http::isTokenChar(line[n])) ++n;
  if (n > kMaxMethodBytes) {
    token.status = MethodToken::Invalid;
  } else if (n < line.size()) {
    token.status = (n > 0 && line[n] == ' ') ? MethodToken::Found : MethodToken::Invalid;
    token.size = n;
  }
  return token;
}

RequestReader::Message& RequestReader::message(llhttp_t* p) {
  return *static_cast<Message*>(p->data);
}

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

RequestReader::RequestReader(http::Stream& stream) : stream_(stream) {}

int RequestReader::onUrl(llhttp_t* p, const char* at, size_t n) {
  Message& r = message(p);
  if (r.targetSize == 0) r.targetOffset = r.text.size();
  r.text.append(at, n);
  r.targetSize += n;
  return 0;
}

int RequestReader::onHeaderField(llhttp_t* p, const char* at, size_t n) {
  Message& r = message(p);
  if (!r.naming) {
    r.spans.push_back(FieldSpan{r.text.size(), 0, 0, 0});
    r.naming = true;
  }
  r.text.append(at, n);
  r.spans.back().nameSize += n;
  return 0;
}

int RequestReader::onHeaderFieldComplete(llhttp_t* p) {
  Message& r = message(p);
  r.naming = false;
  r.spans.back().valueOffset = r.text.size();
  return 0;
}

int RequestReader::onHeaderValue(llhttp_t* p, const char* at, size_t n) {
  Message& r = message(p);
  // llhttp takes a line that begins with a blank or tab as more of the field above (obs-fold,
  // RFC 9112 section 5.2) and hands that line on from its first blank, so the piece follows a
  // line feed; a piece of a value on one line follows the colon, a blank or more of the value.
  // (A fold under an empty value comes with its blanks skipped, as a plain value would, and an
  // empty value as an empty piece after its line.)
  char before = at > r.input ? at[-1] : r.byteBefore;
  if (n > 0 && before == '\n') r.folded = true;
  r.text.append(at, n);
  r.spans.back().valueSize += n;
  return 0;
}

// llhttp frames the body from its flags as soon as this returns. Its own reading of
// "Transfer-Encoding" sees no "chunked" in "chunked" followed by a tab, which would leave a
// chunked body on the connection to be read as the next request; the list of codings decides
// instead (RFC 9112 section 6.3), and a request that is not chunked by it is refused.
int RequestReader::onHeadersComplete(llhttp_t* p) {
  Message& r = message(p);
  r.headComplete = true;
  std::string_view text(r.text);
  http::TransferCodings codings;
  bool coded = false;
  for (const FieldSpan& s : r.spans) {
    if (http::equalFold(text.substr(s.nameOffset, s.nameSize), "Transfer-Encoding")) {
      codings.add(text.substr(s.valueOffset, s.valueSize));
      coded = true;
    }
  }
  if (!coded) return HPE_PAUSED;
  // RFC 9112 section 6.1: an HTTP/1.0 message with transfer codings has faulty framing.
  bool http10 = p->http_major == 1 && p->http_minor == 0;
  if (codings.framing() == http::TransferFraming::Chunked && !http10) {
    p->flags |= F_CHUNKED;
    r.head.codedBeyondChunked = codings.count() > 1;
  } else {
    p->flags &= ~F_CHUNKED;
    r.framingRefused = true;
  }
  return HPE_PAUSED;
}

int RequestReader::onBody(llhttp_t* p, const char* at, size_t n) {
  Message& r = message(p);
  // llhttp counts a chunk's size down as it hands its data out: none left, and the chunk ends.
  bool endsChunk = (p->flags & F_CHUNKED) && p->content_length == 0;
  r.bodyPieces.push_back({{at, n}, endsChunk});
  if (r.bodyOut.empty()) {
    r.bodyDiscarded += n;
    return 0;
  }
  if (n > r.bodyOut.size() - r.bodyFilled) return HPE_USER;  // cannot happen: input is capped
  std::memcpy(r.bodyOut.data() + r.bodyFilled, at, n);
  r.bodyFilled += n;
  return 0;
}

int RequestReader::onMessageComplete(llhttp_t* p) {
  message(p).messageComplete = true;
  return HPE_PAUSED;
}

void RequestReader::resize(size_t capacity) {
  size_t held = end_ - begin_;
  Buffer grown(capacity);
  if (held > 0) std::memcpy(grown.get(), buffer_.get() + begin_, held);
  buffer_ = std::move(grown);
  begin_ = 0;
  end_ = held;
}

std::span<char> RequestReader::spareRoom() {
  if (begin_ == end_) begin_ = end_ = 0;
  if (!buffer_) resize(kSmallBufferSize);
  if (end_ == buffer_.size() && begin_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (buffer_.size() < kReadBufferSize && (growNext_ || end_ == buffer_.size())) {
    resize(kReadBufferSize);
  }
  return {buffer_.get() + end_, buffer_.size() - end_};
}

asio::awaitable<http::IoResult> RequestReader::fill() {
  std::span<char> room = spareRoom();
  http::IoResult r = co_await stream_.readSome(room);
  end_ += r.n;
  growNext_ = r.n == room.size();
  if (r.ec) inputEnded_ = true;
  co_return r;
}

llhttp_errno_t RequestReader::parse(size_t maxBytes, size_t* consumed) {
  if (!buffer_) resize(kSmallBufferSize);  // llhttp needs a valid pointer even for no input
  const char* data = buffer_.get() + begin_;
  size_t n = std::min<size_t>(end_ - begin_, maxBytes);
  m_->input = data;
  m_->bodyPieces.clear();
  llhttp_errno_t err = llhttp_execute(&m_->parser, data, n);
  *consumed = err == HPE_OK ? n : static_cast<size_t>(llhttp_get_error_pos(&m_->parser) - data);
  if (*consumed > 0) m_->byteBefore = data[*consumed - 1];
  // What llhttp made body of the bytes after a broken line end is not given out.
  size_t dataBefore;
  if (!lineEndsValid(std::string_view(data, *consumed), dataBefore)) {
    m_->badLineEnd = true;
    m_->bodyFilled = std::min(m_->bodyFilled, dataBefore);
  }
  begin_ += *consumed;
  if (err == HPE_PAUSED) llhttp_resume(&m_->parser);
  return err;
}

// llhttp 8.1 takes whatever byte follows the CR that ends the header section, a chunk-size line
// or a chunk's data for the LF, so "\r\n\rX" would end a head and "abc\rX" a chunk: a bare CR
// that another parser on the way may read otherwise (RFC 9112 section 2.2). Every CR outside
// the body's data must come before an LF; the byte after such a CR is always one that llhttp
// consumed as framing, in this call or the next. It also skips the two bytes after a chunk's
// data unseen, so "abcXY" would end a chunk as well as "abc\r\n" (RFC 9112 section 7.1).
bool RequestReader::lineEndsValid(std::string_view consumed, size_t& dataBefore) {
  auto framing = [this](const char* from, const char* to) {
    for (; from < to; ++from) {
      if (m_->crlfDue > 0) {
        char due = m_->crlfDue-- == 2 ? '\r' : '\n';
        if (*from != due) return false;
      }
      if (m_->crPending && *from != '\n') return false;
      m_->crPending = *from == '\r';
    }
    return true;
  };
  const char* at = consumed.data();
  dataBefore = 0;
  for (const Message::BodyPiece& piece : m_->bodyPieces) {
    if (!framing(at, piece.bytes.data())) return false;
    at = piece.bytes.data() + piece.bytes.size();
    dataBefore += piece.bytes.size();
    if (piece.endsChunk) m_->crlfDue = 2;
  }
  return framing(at, consumed.data() + consumed.size());
}

// Records the method once it has come and feeds llhttp the method or its stand-in.
std::optional<HeadStatus> RequestReader::parseMethod() {
  MethodToken token = findMethod(buffered());
  begin_ += token.skipped;
  m_->headBytes += token.skipped;
  if (token.status == MethodToken::Invalid) return HeadStatus::Malformed;
  if (token.status == MethodToken::Incomplete) {
    if (m_->headBytes > kMaxHeadBytes) return HeadStatus::TooLarge;
    return std::nullopt;
  }
  std::string_view method(buffer_.get() + begin_, token.size);
  m_->text.assign(method);
  m_->methodSize = method.size();
  if (method != "CONNECT" && method != "PRI") {
    // A request line's first bytes: llhttp consumes them and waits for more.
    llhttp_execute(&m_->parser, kStandInMethod.data(), kStandInMethod.size());
    begin_ += method.size();
    m_->headBytes += method.size();
  }
  m_->methodParsed = true;
  return HeadStatus::Ok;
}

std::optional<HeadStatus> RequestReader::parseFields() {
  while (!m_->headComplete) {
    if (!hasBuffered()) return std::nullopt;
    size_t consumed;
    llhttp_errno_t err = parse(SIZE_MAX, &consumed);
    m_->headBytes += consumed;
    if (m_->headBytes > kMaxHeadBytes) return HeadStatus::TooLarge;
    if (err == HPE_PAUSED_H2_UPGRADE) return HeadStatus::VersionNotSupported;
    if (err != HPE_OK && !m_->headComplete) return HeadStatus::Malformed;
  }
  if (m_->badLineEnd) return HeadStatus::Malformed;
  if (!finishHead()) return HeadStatus::Malformed;
  bool supported =
      m_->head.protoMajor == 1 && (m_->head.protoMinor == 0 || m_->head.protoMinor == 1);
  return supported ? HeadStatus::Ok : HeadStatus::VersionNotSupported;
}

std::optional<HeadStatus> RequestReader::parseHead() {
  if (!m_) {
    m_ = std::make_unique<Message>();
    llhttp_init(&m_->parser, HTTP_REQUEST, &settings());
    m_->parser.data = m_.get();
    // Room for the fields of a common head at once, rather than regrown field by field.
    m_->spans.reserve(kCommonFields);
  }
  if (m_->headStatus) return m_->headStatus;
  if (!m_->methodParsed) {
    std::optional<HeadStatus> method = parseMethod();
    if (method != HeadStatus::Ok) {
      m_->headStatus = method;
      return method;
    }
  }
  m_->headStatus = parseFields();
  return m_->headStatus;
}

asio::awaitable<HeadStatus> RequestReader::readHead() {
  while (true) {
    if (std::optional<HeadStatus> status = parseHead()) co_return *status;
    http::IoResult r = co_await fill();
    if (r.n == 0) co_return HeadStatus::End;
  }
}

// llhttp refuses control bytes in values itself, but not every non-token byte in a name.
bool RequestReader::wellFormedFields() const {
  if (m_->folded) return false;
  std::string_view text(m_->text);
  for (const FieldSpan& s : m_->spans) {
    if (!http::isFieldName(text.substr(s.nameOffset, s.nameSize))) return false;
  }
  return true;
}

bool RequestReader::finishHead() {
  // RFC 9112 section 5.1: a blank before the colon, or any other byte that is no token,
  // makes the request a bad one; llhttp lets blanks and empty names through.
  if (m_->framingRefused || !wellFormedFields()) return false;
  m_->head.method = std::string_view(m_->text).substr(0, m_->methodSize);
  m_->head.protoMajor = m_->parser.http_major;
  m_->head.protoMinor = m_->parser.http_minor;
  m_->head.target = std::string_view(m_->text).substr(m_->targetOffset, m_->targetSize);
  m_->head.fields.clear();
  m_->head.fields.reserve(m_->spans.size());
  // llhttp drops the blanks before a value but keeps those after it (RFC 9110 section 5.5).
  for (const FieldSpan& s : m_->spans) {
    m_->head.fields.emplace_back(
        std::string_view(m_->text).substr(s.nameOffset, s.nameSize),
        http::trimBlanks(std::string_view(m_->text).substr(s.valueOffset, s.valueSize)));
  }
  m_->head.upgrade = m_->parser.upgrade != 0;
  int64_t declared =
      (m_->parser.flags & F_CHUNKED) ? -1 : static_cast<int64_t>(m_->parser.content_length);
  // llhttp reports the end of a message without a body at the next call, even with no input,
  // and what it refuses of the framing only once resumed after the head.
  size_t consumed;
  llhttp_errno_t err = parse(0, &consumed);
  if (err != HPE_OK && err != HPE_PAUSED && err != HPE_PAUSED_UPGRADE) return false;
  // The framing is settled: a "Transfer-Encoding" among the trailer fields is one to drop, not
  // the error llhttp would make of a coding after chunked.
  llhttp_set_lenient_transfer_encoding(&m_->parser, 1);
  m_->head.hasBody = !m_->messageComplete;
  m_->head.contentLength = m_->head.hasBody ? declared : 0;
  m_->bodyDone = m_->messageComplete;
  return true;
}

void RequestReader::releaseHead() {
  if (!m_) return;
  m_->head.fields = {};
  m_->head.target = {};
  m_->text = {};
  m_->spans = {};
}

bool RequestReader::moveTrailers(http::Header& trailer) {
  if (!wellFormedFields()) return false;
  std::string_view text(m_->text);
  for (const FieldSpan& s : m_->spans) {
    std::string_view name = text.substr(s.nameOffset, s.nameSize);
    // RFC 9110 section 6.5.1: what frames, routes or controls the message cannot come after
    // it; such fields are dropped, the rest of the message stands.
    if (!http::allowedInTrailer(name)) continue;
    trailer.add(name, http::trimBlanks(text.substr(s.valueOffset, s.valueSize)));
  }
  m_->text = {};
  m_->spans = {};
  return true;
}

asio::awaitable<std::error_code> RequestReader::stepBody(size_t maxInput, http::Header* trailer) {
  if (m_->bodyError) co_return m_->bodyError;
  if (!hasBuffered()) {
    growNext_ = true;
    http::IoResult r = co_await fill();
    if (r.n == 0) {
      m_->bodyError = r.ec == asio::error::eof ? make_error_code(H1Error::UnexpectedEof) : r.ec;
      co_return m_->bodyError;
    }
  }
  size_t consumed;
  llhttp_errno_t err = parse(maxInput, &consumed);
  // Trailer fields are held to the head's limit, counted as the lines they came in (name,
  // colon, value, line end; the blanks before a value are not kept): by the kept text alone, a
  // million empty fields would pass, each with its record.
  if (m_->text.size() + 3 * m_->spans.size() > kMaxHeadBytes) {
    m_->bodyError = make_error_code(H1Error::TrailersTooLarge);
  } else if (m_->badLineEnd) {
    m_->bodyError = make_error_code(H1Error::MalformedBody);
  } else if (m_->messageComplete) {
    // Trailer fields are checked as the head's are, also when they are not kept: a malformed
    // trailer section is a malformed body.
    http::Header dropped;
    if (moveTrailers(trailer ? *trailer : dropped)) {
      m_->bodyDone = true;
    } else {
      m_->bodyError = make_error_code(H1Error::MalformedBody);
    }
  } else if (err != HPE_OK) {
    m_->bodyError = make_error_code(H1Error::MalformedBody);
  }
  co_return m_->bodyError;
}

asio::awaitable<http::IoResult> RequestReader::readBody(std::span<char> buf,
                                                        http::Header& trailer) {
  while (!m_->bodyDone && !buf.empty()) {
    m_->bodyOut = buf;
    m_->bodyFilled = 0;
    std::error_code ec = co_await stepBody(buf.size(), &trailer);
    m_->bodyOut = {};
    if (ec || m_->bodyFilled > 0) co_return http::IoResult{ec, m_->bodyFilled};
  }
  co_return http::IoResult{m_->bodyDone ? asio::error::eof : std::error_code(), 0};
}

bool RequestReader::bodyBroken() const {
  if (!m_) return false;
  const std::error_code& ec = m_->bodyError;
  return ec == H1Error::MalformedBody || ec == H1Error::TrailersTooLarge ||
         ec == H1Error::UnexpectedEof;
}

asio::awaitable<bool> RequestReader::discardBody(size_t limit) {
  m_->bodyDiscarded = 0;
  while (!m_->bodyDone) {
    std::error_code ec = co_await stepBody(SIZE_MAX, nullptr);
    if (ec || m_->bodyDiscarded > limit) co_return false;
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
  if (buffer_.size() - end_ < bytes.size()) {
    resize(std::max<size_t>({kSmallBufferSize, buffer_.size(), end_ - begin_ + bytes.size()}));
  }
  std::memcpy(buffer_.get() + end_, bytes.data(), bytes.size());
  end_ += bytes.size();
}

std::string RequestReader::takeBuffered() {
  std::string bytes(buffered());
  m_.reset();
  buffer_.reset();
  begin_ = end_ = 0;
  return bytes;
}

void RequestReader::releaseIdleBuffers() {
  m_.reset();
  growNext_ = false;
  if (!hasBuffered()) {
    buffer_.reset();
    begin_ = end_ = 0;
  } else if (buffer_.size() > kSmallBufferSize && end_ - begin_ <= kSmallBufferSize) {
    resize(kSmallBufferSize);
  }
}

}  // namespace frontd::server
