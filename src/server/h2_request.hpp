// Turning a received HTTP/2 header block into the request record (RFC 9113 section 8).
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "http/header.hpp"
#include "http/request.hpp"

namespace frontd::server {

// One field of a header block as received: lower-case name, value, in arrival order.
using H2Field = std::pair<std::string_view, std::string_view>;

// A header block as the session callbacks hand it over, field by field: the fields and their
// texts go into one block of storage of the block's own, so that a field costs no allocation
// and a header block of a dozen fields one.
class H2FieldBlock {
 public:
  void add(std::string_view name, std::string_view value);
  // Views into the block, valid until the next add() or clear().
  std::span<const H2Field> fields() const { return {fields_, count_}; }
  bool empty() const { return count_ == 0; }
  // Lets the texts go.
  void clear();

 private:
  void grow(size_t textNeeded);

  // Room for fieldCapacity_ fields at the front, then textCapacity_ bytes of text.
  std::unique_ptr<std::byte[]> storage_;
  H2Field* fields_ = nullptr;
  size_t count_ = 0;
  size_t fieldCapacity_ = 0;
  char* text_ = nullptr;
  size_t used_ = 0;
  size_t textCapacity_ = 0;
};

enum class H2RequestHead {
  Valid,
  AsteriskOptions,  // "OPTIONS" for "*": answered by the server itself
  Malformed,        // reset the stream with PROTOCOL_ERROR (RFC 9113 section 8.1.1)
};

// Fills method, url, host, header and contentLength of request from a request's header block.
// endStream tells that the HEADERS frame ended the stream (no body follows). The checks are
// those that nghttp2 makes when its HTTP messaging rules are on, less the two that refuse an
// absolute URL in ":path" and "*" for "OPTIONS": the required pseudo-header fields and no
// other, pseudo-header fields first and once, lower-case names, valid values, no
// connection-specific fields, "te" only with "trailers", one valid "content-length".
H2RequestHead readH2RequestHead(std::span<const H2Field> fields, bool endStream,
                                http::Request& request);

// Adds a trailer block to trailer, less the fields that allowedInTrailer refuses (the
// connection-specific ones among them); false when the block is malformed (pseudo-header
// fields, invalid names or values).
bool readH2Trailer(std::span<const H2Field> fields, http::Header& trailer);

}  // namespace frontd::server
