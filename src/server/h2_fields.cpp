// The field rules of HTTP/2 header blocks.
#include "server/h2_fields.hpp"

#include <algorithm>
#include <charconv>

#include "http/field_syntax.hpp"

namespace frontd::server {

namespace {

// What clients take without announcing SETTINGS_MAX_HEADER_LIST_SIZE: nghttp2 (curl, nghttp)
// refuses a field over 64 KiB with a COMPRESSION_ERROR that ends the whole connection, and
// python-h2 announces 64 KiB.
constexpr size_t kUnannouncedListSize = 64 * 1024;

bool isInformational(int status) { return status >= 100 && status < 200; }

// Whether a field of this lower-case name goes into a reply block (status) or a trailer (0).
bool sendsField(int status, std::string_view name) {
  if (status == 0) return http::allowedInTrailer(name);
  if (isConnectionSpecific(name) || name == "te") return false;
  return !(name == "content-length" && (isInformational(status) || status == 204));
}

}  // namespace

bool isConnectionSpecific(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
         name == "transfer-encoding" || name == "upgrade";
}

bool isH2FieldValue(std::string_view value) {
  return nghttp2_check_header_value_rfc9113(reinterpret_cast<const uint8_t*>(value.data()),
                                            value.size()) != 0;
}

int64_t parseContentLength(std::string_view text) {
  if (text.empty() || text.size() > 18) return -1;
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

size_t sendableListSize(uint32_t announced) {
  if (announced == UINT32_MAX) return kUnannouncedListSize;
  return std::min<size_t>(announced, kMaxHeaderListSize);
}

H2HeaderBlock::H2HeaderBlock(int status, const http::Header& header) {
  size_t nameBytes = 0;
  size_t count = 1;
  for (const http::Header::Field& field : header.fields()) {
    nameBytes += field.name.size();
    count += field.values.size();
  }
  names_.reserve(nameBytes);
  nva_.reserve(count);
  if (status != 0) {
    auto end = std::to_chars(statusText_, std::end(statusText_), status).ptr;
    add(":status", std::string_view(statusText_, static_cast<size_t>(end - statusText_)));
  }
  for (const http::Header::Field& field : header.fields()) {
    if (!http::isFieldName(field.name)) continue;
    std::string_view name = lowerCase(field.name);
    if (!sendsField(status, name)) {
      names_.resize(names_.size() - name.size());
      continue;
    }
    if (name == "content-length") {
      // Clients refuse a reply with two "content-length" fields or one that is no number.
      contentLength_ = parseContentLength(field.values.front());
      if (contentLength_ >= 0) add(name, field.values.front());
      continue;
    }
    for (const std::string& value : field.values) {
      if (isH2FieldValue(value)) add(name, value);
    }
  }
}

// Appends the lower-case form of name to names_, which never grows past its reserve.
std::string_view H2HeaderBlock::lowerCase(std::string_view name) {
  size_t at = names_.size();
  names_.append(name);
  char* begin = names_.data() + at;
  std::transform(begin, begin + name.size(), begin,
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
  return std::string_view(begin, name.size());
}

void H2HeaderBlock::add(std::string_view name, std::string_view value) {
  // nghttp2 takes the texts as mutable but only reads them.
  auto bytes = [](std::string_view s) {
    return reinterpret_cast<uint8_t*>(const_cast<char*>(s.data()));
  };
  nva_.push_back({bytes(name), bytes(value), name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
  listSize_ += fieldListSize(name.size(), value.size());
}

}  // namespace frontd::server
