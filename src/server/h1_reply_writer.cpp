// The HTTP/1.x reply writer.
#include "server/h1_reply_writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <asio/error.hpp>

#include "http/reply_error.hpp"
#include "http/reply_head.hpp"
#include "http/status.hpp"
#include "http/wire.hpp"

namespace frontd::server {

namespace {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr size_t kHeadReserve = 1000;

// A "Content-Length" the handler set: a decimal number, or -1 when it is none.
int64_t parseLength(std::string_view text) {
  int64_t n = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return (ec == std::errc() && end == text.data() + text.size() && n >= 0) ? n : -1;
}

}  // namespace

H1ReplyWriter::H1ReplyWriter(ClientConnection& client, ClientWatch* watch, RequestTraits traits)
    : client_(client), watch_(watch), traits_(traits) {}

asio::awaitable<http::IoResult> H1ReplyWriter::send(std::span<const std::span<const char>> pieces) {
  while (sending_) {
    if (std::error_code ec = co_await sendDone_.wait()) co_return http::IoResult{ec, 0};
  }
  // The handler may have taken the connection over while this send waited.
  if (takenOver()) co_return http::IoResult{make_error_code(http::ReplyError::ReplyState), 0};
  sending_ = true;
  http::IoResult r = co_await client_.socket().writeGathered(pieces);
  sending_ = false;
  sendDone_.notify();
  if (r.ec) closeAfter_ = true;
  co_return r;
}

void H1ReplyWriter::appendStatusLine(std::string& out, int status) const {
  out += traits_.protoMinor == 0 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += http::statusText(status);
  out += "\r\n";
}

asio::awaitable<std::error_code> H1ReplyWriter::writeInformational(int status) {
  if (status < 100 || status > 199 || status == 101) co_return asio::error::invalid_argument;
  if (status_ != 0 || takenOver()) co_return make_error_code(http::ReplyError::ReplyState);
  // RFC 9110 section 15.2: no 1xx reply to an HTTP/1.0 client.
  if (traits_.protoMinor == 0) co_return std::error_code();
  if (status == 100) continueSent_ = true;
  std::string head;
  appendStatusLine(head, status);
  http::appendFields(head, header_.forHandler(), {"Content-Length", "Transfer-Encoding"});
  head += "\r\n";
  std::span<const char> piece(head);
  co_return (co_await send({&piece, 1})).ec;
}

asio::awaitable<void> H1ReplyWriter::sendContinue() {
  if (status_ != 0 || continueSent_ || takenOver()) co_return;
  continueSent_ = true;
  std::span<const char> piece(kContinue);
  co_await send({&piece, 1});
}

void H1ReplyWriter::writeStatus(int status) {
  if (status_ != 0 || takenOver()) return;
  status_ = status;
  header_.fix();
  http::Header& sent = header_.sent();
  // The framing is this server's own.
  sent.del("Transfer-Encoding");
  if (const http::FieldValues* length = sent.values("Content-Length")) {
    const std::string_view given = length->empty() ? std::string_view() : length->front();
    declaredLength_ = parseLength(given);
    if (declaredLength_ < 0) {
      sent.del("Content-Length");
    } else if (length->size() > 1 || (given.size() > 1 && given[0] == '0')) {
      // The digits of a number in shortest form are written as they came.
      sent.set("Content-Length", std::to_string(declaredLength_));
    }
  }
}

H1ReplyWriter::Intake H1ReplyWriter::intake(std::span<const char> data) {
  if (takenOver()) return {{make_error_code(http::ReplyError::ReplyState), 0}, true, {}};
  if (status_ == 0) writeStatus(200);
  if (!http::bodyAllowedForStatus(status_)) {
    return {{make_error_code(http::ReplyError::BodyNotAllowed), 0}, true, {}};
  }
  std::error_code overflow;
  if (declaredLength_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declaredLength_) {
    data = data.first(static_cast<size_t>(declaredLength_ - written_));
    overflow = make_error_code(http::ReplyError::ContentLengthExceeded);
  }
  written_ += static_cast<int64_t>(data.size());
  size_t accepted = data.size();
  if (!committed_) {
    if (!body_) body_ = Buffer(kReplyBufferSize);
    size_t fit = std::min(data.size(), kReplyBufferSize - bodySize_);
    std::copy_n(data.data(), fit, body_.get() + bodySize_);
    bodySize_ += fit;
    data = data.subspan(fit);
  }
  return {{overflow, accepted}, !committed_ && data.empty(), data};
}

asio::awaitable<http::IoResult> H1ReplyWriter::write(std::span<const char> data) {
  Intake in = intake(data);
  if (in.done) co_return in.result;
  http::IoResult r = co_await emit(in.rest, false);
  co_return http::IoResult{r.ec ? r.ec : in.result.ec, r.ec ? 0 : in.result.n};
}

void H1ReplyWriter::writeAtOnce(std::span<const char> data) {
  Intake in = intake(data);
  if (!in.done) sendAtOnce(compose(in.rest, false));
}

asio::awaitable<std::error_code> H1ReplyWriter::flush() {
  if (takenOver()) co_return make_error_code(http::ReplyError::ReplyState);
  if (status_ == 0) writeStatus(200);
  co_return (co_await emit({}, false)).ec;
}

asio::awaitable<void> H1ReplyWriter::finish() {
  if (takenOver()) co_return;
  if (status_ == 0) writeStatus(200);
  co_await emit({}, true);
  noteShortBody();
}

void H1ReplyWriter::finishAtOnce() {
  if (status_ == 0) writeStatus(200);
  sendAtOnce(compose({}, true));
  noteShortBody();
}

void H1ReplyWriter::noteShortBody() {
  if (framing_ == Framing::Fixed && !traits_.isHead && written_ < declaredLength_) {
    closeAfter_ = true;
  }
}

// Only after the head went out with the first bytes: those decide a sniffed "Content-Type".
http::TcpStream* H1ReplyWriter::rawSink(uint64_t n) {
  if (takenOver() || !committed_ || sending_ || framing_ != Framing::Fixed || declaredLength_ < 0) {
    return nullptr;
  }
  if (n > static_cast<uint64_t>(declaredLength_ - written_)) return nullptr;
  return client_.socket().plain();
}

Result<http::Takeover> H1ReplyWriter::takeOver() {
  if (takenOver()) return Error("http: connection has already been taken over");
  if (!watch_) return Error("http: a reply given at once cannot take the connection over");
  return client_.takeOver(*watch_);
}

// The head, the framing and the body leave in one gathered write.
asio::awaitable<http::IoResult> H1ReplyWriter::emit(std::span<const char> data, bool final) {
  Pieces pieces = compose(data, final);
  if (pieces.count == 0) co_return http::IoResult{};
  co_return co_await send(pieces.all());
}

// Once the socket has not taken everything, the rest of the reply queues behind it, so that
// the bytes keep their order. A failed write loses the reply and closes the connection.
void H1ReplyWriter::sendAtOnce(const Pieces& pieces) {
  size_t sent = 0;
  if (unsent_.empty()) {
    http::IoResult r = client_.socket().plain()->writeGatheredNow(pieces.all());
    if (r.ec) {
      closeAfter_ = true;
      return;
    }
    sent = r.n;
  }
  for (std::span<const char> piece : pieces.all()) {
    size_t skip = std::min(sent, piece.size());
    sent -= skip;
    unsent_.append(piece.data() + skip, piece.size() - skip);
  }
}

H1ReplyWriter::Pieces H1ReplyWriter::compose(std::span<const char> data, bool final) {
  out_.clear();
  tail_.clear();
  // Room for a head of common size in one allocation, small enough for the allocator's
  // per-thread cache.
  out_.reserve(kHeadReserve);
  if (!committed_) appendHead(final);
  std::span<const char> body(body_.get(), bodySize_);
  bodySize_ = 0;
  Pieces pieces;
  auto add = [&](std::span<const char> piece) {
    if (!piece.empty()) pieces.at[pieces.count++] = piece;
  };
  if (framing_ == Framing::Chunked) appendChunkFraming(body.size() + data.size(), final);
  add(out_);
  if (framing_ != Framing::None) {
    add(body);
    add(data);
  }
  add(tail_);
  return pieces;
}

// The fields the server adds go straight after the handler's, in the order in which they would
// follow them in the table (completeReplyHeader's, then the framing's, then "Connection"),
// without being added to it; a "Connection" the handler set is replaced where it stands.
void H1ReplyWriter::appendHead(bool final) {
  http::Header& sent = header_.sent();
  // Trailers need chunked framing, so a reply that has or announces them gets no length.
  bool trailers = !trailer_.empty() || sent.has("Trailer");
  http::ReplyAdditions added = http::replyAdditions(sent, status_, traits_.isHead,
                                                    {body_.get(), bodySize_}, final && !trailers);
  std::string_view transferEncoding;
  if (!http::bodyAllowedForStatus(status_) || traits_.isHead) {
    framing_ = Framing::None;
  } else if (added.contentLength || sent.has("Content-Length")) {
    framing_ = Framing::Fixed;
  } else if (traits_.protoMinor >= 1) {
    transferEncoding = "chunked";
    framing_ = Framing::Chunked;
  } else {
    framing_ = Framing::UntilClose;
    closeAfter_ = true;
  }
  if (traits_.wantsClose || client_.closeWanted() ||
      http::anyValueHasToken(sent, "Connection", "close")) {
    closeAfter_ = true;
  }
  std::string_view connection;
  if (closeAfter_) {
    connection = "close";
  } else if (traits_.protoMinor == 0) {
    connection = "keep-alive";
  }
  if (!connection.empty() && sent.has("Connection")) {
    sent.set("Connection", std::string(connection));
    connection = {};
  }
  appendStatusLine(out_, status_);
  http::appendFields(out_, sent);
  auto line = [this](std::string_view name, std::string_view value) {
    if (value.empty()) return;
    out_ += name;
    out_ += ": ";
    out_ += value;
    out_ += "\r\n";
  };
  line("Date", added.date);
  line("Content-Type", added.contentType);
  if (added.contentLength) {
    char digits[20];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, *added.contentLength);
    line("Content-Length", std::string_view(digits, end));
  }
  line("Transfer-Encoding", transferEncoding);
  line("Connection", connection);
  out_ += "\r\n";
  committed_ = true;
}

// The chunk's size line goes after the head, its end and the last chunk into the tail.
void H1ReplyWriter::appendChunkFraming(size_t size, bool final) {
  if (size > 0) {
    char hex[20];
    auto [end, ec] = std::to_chars(hex, hex + sizeof hex, size, 16);
    out_.append(hex, end);
    out_ += "\r\n";
    tail_ += "\r\n";
  }
  if (final) {
    tail_ += "0\r\n";
    http::appendFields(tail_, trailer_);
    tail_ += "\r\n";
  }
}

}  // namespace frontd::server
