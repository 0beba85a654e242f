// The field rules of HTTP/2 header blocks (RFC 9113 section 8.2), for the blocks the server
// receives and for those it sends.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/header.hpp"

namespace frontd::server {

// The largest header list (counted as SETTINGS_MAX_HEADER_LIST_SIZE counts it) that the server
// takes in a request and sends in a reply: as for HTTP/1.x header blocks, 1 MiB plus room for
// the request line.
constexpr size_t kMaxHeaderListSize = (1 << 20) + 4096;

// RFC 9113 section 8.2.2: a connection-specific field name (lower case), which HTTP/2 never
// carries. "te" is not one, though only "te: trailers" may be sent, and only in a request.
bool isConnectionSpecific(std::string_view name);

// RFC 9113 section 8.2.1 and RFC 9110 section 5.5: a field value holds no control byte but
// tab (so no NUL, CR or LF) and no blank or tab at either end. Bytes over 0x7F are allowed.
bool isH2FieldValue(std::string_view value);

// A "content-length" value (RFC 9110 section 8.6): decimal digits only, at most 18 of them so
// that the number fits; -1 for any other text.
int64_t parseContentLength(std::string_view text);

// What one field adds to a header list's size (RFC 9113 section 6.5.2).
constexpr size_t fieldListSize(size_t nameSize, size_t valueSize) {
  return nameSize + valueSize + 32;
}

// The largest header list the server sends to a client that announced the given
// SETTINGS_MAX_HEADER_LIST_SIZE (UINT32_MAX, the initial value, when it announced none).
size_t sendableListSize(uint32_t announced);

// A header block in nghttp2's form, which nghttp2 copies on submit unless lendTexts() was
// called. Values point into the header table, which must outlive the block; lower-case names
// live in the block's one allocation, after its fields, sized for all names before the first
// is written. Neither copied nor moved: ":status" points into it.
class H2HeaderBlock {
 public:
  // A reply's header block when status is not 0: ":status", then every value of every field
  // under its lower-case name. A trailer block when status is 0: the fields alone.
  // Left out, so that no client refuses the block: names that are no token, values that
  // isH2FieldValue refuses, connection-specific fields and "te", "content-length" in 1xx and
  // 204 replies (RFC 9110 section 8.6), and in a trailer every field that allowedInTrailer
  // refuses. "content-length" goes only with its first value, and only when that is a number.
  H2HeaderBlock(int status, const http::Header& header);
  H2HeaderBlock(const H2HeaderBlock&) = delete;
  H2HeaderBlock& operator=(const H2HeaderBlock&) = delete;

  const nghttp2_nv* data() const { return nva_.get(); }
  size_t size() const { return fieldCount_; }
  // The block's size as SETTINGS_MAX_HEADER_LIST_SIZE counts it.
  size_t listSize() const { return listSize_; }
  // The "content-length" the block carries, or -1.
  int64_t contentLength() const { return contentLength_; }
  // Lets nghttp2 read the names and values where they are rather than copy them on submit.
  // nghttp2 reads them when nghttp2_session_mem_send packs the frame, which may be long after
  // the submitting call: the block and the header table stay alive and unchanged until the
  // stream has closed or the session has been deleted (a frame of a closed stream is dropped
  // unpacked).
  void lendTexts();

 private:
  void add(std::string_view name, std::string_view value);

  char statusText_[12];
  // Room for every field, followed by the lower-case names (names_).
  std::unique_ptr<nghttp2_nv[]> nva_;
  size_t fieldCount_ = 0;
  char* names_ = nullptr;
  size_t namesUsed_ = 0;
  size_t listSize_ = 0;
  int64_t contentLength_ = -1;
};

}  // namespace frontd::server
