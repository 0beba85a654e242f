// Reads HTTP/1.x requests from a client connection with llhttp: the head, then the body in
// pieces, keeping the bytes that follow a request for the next one.
#pragma once

#include <llhttp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/buffer.hpp"
#include "http/header.hpp"
#include "http/stream.hpp"

namespace frontd::server {

// Request line and header block together: 1 MiB plus room for the request line.
inline constexpr size_t kMaxHeadBytes = (size_t{1} << 20) + 4096;
// The longest method accepted; registered methods are at most 17 characters long.
inline constexpr size_t kMaxMethodBytes = 64;

using HeadField = std::pair<std::string_view, std::string_view>;

// A request head as received. The views point into the reader and stay valid until the
// reader's next readHead() or releaseHead().
struct RequestHead {
  std::string_view method;
  int protoMajor = 1;
  int protoMinor = 1;
  std::string_view target;
  std::vector<HeadField> fields;  // in arrival order, names as sent
  bool hasBody = false;
  int64_t contentLength = 0;        // -1 for a chunked body
  bool codedBeyondChunked = false;  // chunked after other transfer codings ("gzip, chunked")
  bool upgrade = false;             // CONNECT, or "Connection: upgrade" with "Upgrade"
};

// Where the method of a request that starts input lies: after the empty lines that may come
// before a request line (RFC 9112 section 2.2), a token (RFC 9110 section 9.1) followed by a
// blank. Incomplete until that blank has arrived; Invalid for an empty token, a byte that is
// neither token nor blank, or a token longer than kMaxMethodBytes.
struct MethodToken {
  enum Status { Incomplete, Found, Invalid } status = Incomplete;
  size_t skipped = 0;  // leading CR and LF bytes
  size_t size = 0;     // of the token, when found
};
MethodToken findMethod(std::string_view input);

enum class HeadStatus {
  Ok,
  End,                  // the client closed or failed before a complete head: answer nothing
  TooLarge,             // over kMaxHeadBytes
  Malformed,            // no method token, a request line or header field that llhttp or the
                        // field syntax refuses, or a body framing that cannot be trusted
  VersionNotSupported,  // a well-formed request of another HTTP version, or the HTTP/2 preface
};

// Used by the task that serves the connection only. Between requests the reader holds no parse
// state and no buffer (unless bytes of the next request are already in): the connection waits
// for readability first. A small buffer is taken when bytes come, a larger one for long heads
// and for bodies, and both are given back when the connection idles.
class RequestReader {
 public:
  explicit RequestReader(http::Stream& stream);
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Reads the next request head; on Ok, head() describes it.
  asio::awaitable<HeadStatus> readHead();
  // The same from the bytes already buffered, without reading: the status once they decide
  // it, nothing while the head is incomplete (readHead() or more calls go on from there).
  // Once decided, the status stays that of the request until releaseIdleBuffers().
  std::optional<HeadStatus> parseHead();
  const RequestHead& head() const { return m_->head; }
  // Drops the head's texts once the request record has copied what it needs.
  void releaseHead();

  // Reads body bytes into buf: eof at the end of the body, when trailer holds the chunked
  // trailer fields. Errors: H1Error::UnexpectedEof, MalformedBody, TrailersTooLarge.
  asio::awaitable<http::IoResult> readBody(std::span<char> buf, http::Header& trailer);
  bool bodyDone() const { return !m_ || m_->bodyDone; }
  // The client broke the body: malformed framing or trailer fields, trailers over the limit,
  // or the end of its input before the end of the body. A read that failed on the socket or
  // was cancelled does not count.
  bool bodyBroken() const;
  // The current request has a body (not counting one already read to its end).
  bool hasBody() const { return m_ && m_->head.hasBody; }
  // Reads and drops the rest of the body; false when it ended badly or held more than limit.
  asio::awaitable<bool> discardBody(size_t limit);
  // Reads and drops whatever the client still sends, up to limit bytes or its end: before a
  // close, so that unread input does not turn the close into a reset that loses the reply.
  asio::awaitable<void> drainInput(size_t limit);
  // A read met the end of the input or failed: the client sends nothing more.
  bool inputEnded() const { return inputEnded_; }

  // Bytes read past the current request.
  bool hasBuffered() const { return begin_ < end_; }
  // Appends bytes read on the reader's behalf (the client watch) after those it holds.
  void append(std::string_view bytes);
  // Hands the bytes read past the request over (connection takeover) and frees every buffer;
  // the reader is spent.
  std::string takeBuffered();
  // Between requests: frees the parse state, and the larger buffer unless it holds bytes of
  // the next request.
  void releaseIdleBuffers();

 private:
  static int onUrl(llhttp_t* p, const char* at, size_t n);
  static int onHeaderField(llhttp_t* p, const char* at, size_t n);
  static int onHeaderFieldComplete(llhttp_t* p);
  static int onHeaderValue(llhttp_t* p, const char* at, size_t n);
  static int onHeadersComplete(llhttp_t* p);
  static int onBody(llhttp_t* p, const char* at, size_t n);
  static int onMessageComplete(llhttp_t* p);
  static const llhttp_settings_t& settings();
  struct Message;
  static Message& message(llhttp_t* p);
  // The steps of parseHead(): the method, then the rest of the head; nothing while more input
  // is needed.
  std::optional<HeadStatus> parseMethod();
  std::optional<HeadStatus> parseFields();

  struct FieldSpan {
    size_t nameOffset, nameSize, valueOffset, valueSize;
  };
  // The state of one request's parse: allocated for a request, freed while the connection
  // idles. llhttp's user data.
  struct Message {
    llhttp_t parser;
    // What the callbacks record: every text of the head, or of the trailers, back to back;
    // the head's starts with its method.
    std::string text;
    size_t methodSize = 0;
    size_t targetOffset = 0;
    size_t targetSize = 0;
    std::vector<FieldSpan> spans;
    bool naming = false;
    // The input of the current llhttp_execute, and the byte consumed before it: they tell
    // where a piece of a field value begins.
    const char* input = nullptr;
    char byteBefore = 0;
    bool folded = false;  // a field went on over a line break (obs-fold)
    // The body's data in the input of the current llhttp_execute, and the state of the check
    // that every other CR comes before an LF and that a chunk's data is followed by CR LF.
    struct BodyPiece {
      std::span<const char> bytes;
      bool endsChunk;
    };
    std::vector<BodyPiece> bodyPieces;
    bool crPending = false;
    int crlfDue = 0;  // bytes of the CR LF after a chunk's data still to come
    bool badLineEnd = false;
    bool framingRefused = false;  // "Transfer-Encoding" that does not make the body chunked
    bool headComplete = false;
    bool messageComplete = false;
    // Where parseHead() is in the head: its bytes so far, past the method, decided.
    size_t headBytes = 0;
    bool methodParsed = false;
    std::optional<HeadStatus> headStatus;

    RequestHead head;
    bool bodyDone = true;
    std::error_code bodyError;  // sticky: a broken body stays broken
    std::span<char> bodyOut;    // where onBody copies to; empty while discarding
    size_t bodyFilled = 0;
    size_t bodyDiscarded = 0;
  };

  // Feeds at most maxBytes of the buffered input to llhttp; the llhttp status, with pauses
  // (end of head, end of message) reported as HPE_PAUSED after resuming.
  llhttp_errno_t parse(size_t maxBytes, size_t* consumed);
  // Reads into the spare room; a read that fills it has the next one go to the larger buffer.
  asio::awaitable<http::IoResult> fill();
  // One step through the body: reads when nothing is buffered, then parses up to maxInput
  // bytes; trailer fields go to trailer, or are dropped when it is null.
  asio::awaitable<std::error_code> stepBody(size_t maxInput, http::Header* trailer);
  std::span<char> spareRoom();
  void resize(size_t capacity);
  std::string_view buffered() const {
    return buffer_ ? std::string_view(buffer_.get() + begin_, end_ - begin_) : std::string_view();
  }
  // False when a CR that no LF follows is among the framing bytes llhttp has consumed; then
  // dataBefore is how much of their body data came before it.
  bool lineEndsValid(std::string_view consumed, size_t& dataBefore);
  // Names are tokens and no field was folded.
  bool wellFormedFields() const;
  // Fills head from what the callbacks recorded; false when the head is malformed.
  bool finishHead();
  // Adds the trailer fields that a trailer may carry to trailer; false when they are malformed.
  bool moveTrailers(http::Header& trailer);

  http::Stream& stream_;
  std::unique_ptr<Message> m_;

  Buffer buffer_;
  // Offsets into buffer_, which never nears 4 GiB: narrow, so that a parked connection's
  // record stays small.
  uint32_t begin_ = 0;
  uint32_t end_ = 0;
  bool growNext_ = false;
  bool inputEnded_ = false;
};

}  // namespace frontd::server
