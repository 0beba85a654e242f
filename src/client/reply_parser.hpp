// A back-end's reply read off the wire with llhttp in response mode.
#pragma once

#include <llhttp.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "http/header.hpp"

namespace frontd::client {

// Informational replies (RFC 9110 section 15.2) precede the final one; 101 is final.
inline bool isInformational(int status) { return status >= 100 && status < 200 && status != 101; }

// The head of one reply: status line and header fields.
struct ReplyHead {
  int status = 0;
  int protoMajor = 1;
  int protoMinor = 1;
  std::string reason;
  http::Header header;
  int64_t contentLength = -1;  // the "Content-Length" value, -1 when there is none
  bool chunked = false;
};

// Parses the replies to one request: any informational replies, then the final one with its
// body and trailers. Bytes are fed as they arrive; heads, body bytes and trailer fields
// collect here for the caller to take. Field values come without the blanks around them, an
// obsolete line folding as one space (RFC 9112 section 5.2); trailer fields that a trailer may
// not carry (http::allowedInTrailer) are dropped. Not copyable: llhttp points back at it.
class ReplyParser {
 public:
  // What one head and the trailer of its body may hold together: the status text, and the
  // name and value of each field line with kFieldLineBytes for the table entry that keeps
  // it, so that many short lines cannot hold more memory than a few long ones.
  static constexpr size_t kMaxHeaderBytes = 10 << 20;
  static constexpr size_t kFieldLineBytes = sizeof(http::Header::Field);

  // A reply to HEAD has no body whatever its header says.
  explicit ReplyParser(bool headRequest);
  ReplyParser(const ReplyParser&) = delete;
  ReplyParser& operator=(const ReplyParser&) = delete;

  // Parses the next bytes of the connection. Errors read "malformed HTTP response: REASON" or
  // name the exceeded header limit; after the final head they concern its body or trailer.
  // Bytes after the final reply are kept as rest().
  Result<void> feed(std::string_view data);
  // Tells of the connection's end: completes a body that runs to the close, and fails when
  // the reply was cut short.
  Result<void> finish();

  // The oldest head not yet taken, informational or final.
  std::optional<ReplyHead> takeHead();
  bool finalHeadSeen() const { return finalHeadSeen_; }
  // The final reply has ended: body and trailers are all here.
  bool complete() const { return complete_; }
  // Body bytes parsed and not yet taken; the caller consumes them from the front.
  std::string& body() { return body_; }
  // The bytes still to come of a body framed by "Content-Length", when none parsed waits in
  // body(): so many may be read straight into the caller's buffer and fed with
  // feedBodyInPlace. 0 otherwise (no final head yet, a chunked body or one that runs to the
  // close, the reply complete).
  uint64_t bodyBytesToRead() const;
  // As feed, for at most bodyBytesToRead() bytes that already lie where the caller wants the
  // body: they are parsed and counted but not copied into body().
  Result<void> feedBodyInPlace(std::string_view data);
  // As feedBodyInPlace, for at most bodyBytesToRead() bytes that went elsewhere unseen (moved
  // by the kernel from the connection to the client).
  Result<void> feedBodyUnseen(uint64_t n);
  // Trailer fields of a chunked body, complete once complete() holds.
  http::Header& trailer() { return trailer_; }
  // Bytes that came after the final reply's head ended the message: after a 101, the first
  // bytes of the new protocol.
  std::string& rest() { return rest_; }

 private:
  static int onMessageBegin(llhttp_t* p);
  static int onStatus(llhttp_t* p, const char* at, size_t n);
  static int onStatusComplete(llhttp_t* p);
  static int onHeaderField(llhttp_t* p, const char* at, size_t n);
  static int onHeaderValue(llhttp_t* p, const char* at, size_t n);
  static int onHeaderValueComplete(llhttp_t* p);
  static int onHeadersComplete(llhttp_t* p);
  static int onBody(llhttp_t* p, const char* at, size_t n);
  static int onMessageComplete(llhttp_t* p);
  static const llhttp_settings_t& settings();
  int countHeaderBytes(size_t n);
  // Checks the bytes from `from` to the end of the current feed against the chunk's CR LF
  // still due.
  int checkChunkEnd(const char* from);
  int fail(std::string text);

  llhttp_t parser_;
  bool headRequest_;
  // The failure a callback found, which llhttp reports only as a callback error.
  std::optional<Error> failure_;
  // The first bytes of the status line being parsed, enough to count the code's digits.
  std::string statusStart_;
  // Where the bytes being parsed begin: fed_ bytes came before feedStart_.
  const char* feedStart_ = nullptr;
  const char* feedEnd_ = nullptr;
  uint64_t fed_ = 0;
  int crlfDue_ = 0;  // bytes of the CR LF after a chunk's data still to come
  // A field name or value as llhttp hands it out: a view of the bytes fed while it comes in one
  // piece (nearly always), copied once it takes a second piece or must outlive the feed.
  class PieceText {
   public:
    std::string_view view() const { return text_; }
    bool empty() const { return text_.empty(); }
    void append(std::string_view piece);
    // Copies the text, which may view bytes whose feed is ending.
    void keep();
    void dropTrailingBlanks();
    void clear();

   private:
    std::string_view text_;
    std::string held_;
    bool isHeld_ = false;  // text_ views held_
  };

  ReplyHead current_;
  PieceText fieldName_;
  PieceText fieldValue_;
  // Where the field value's last piece ended, in bytes since the first one fed; 0 before its
  // first piece. A gap means a line folding; foldPending_ until the next non-blank byte.
  uint64_t valueEnd_ = 0;
  bool foldPending_ = false;
  size_t headerBytes_ = 0;
  // Heads parsed and not yet taken, from headsTaken_ on; a vector (not a deque, which
  // allocates on construction) since a reply has seldom more than one head.
  std::vector<ReplyHead> heads_;
  size_t headsTaken_ = 0;
  bool finalHeadSeen_ = false;
  bool complete_ = false;
  bool bodyInPlace_ = false;  // feedBodyInPlace runs: onBody leaves the bytes where they are
  std::string body_;
  http::Header trailer_;
  std::string rest_;
};

}  // namespace frontd::client
