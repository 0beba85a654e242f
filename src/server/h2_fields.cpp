// The field rules of HTTP/2 header blocks.
#include "server/h2_fields.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "http/field_syntax.hpp"

namespace frontd::server {

namespace {

// What clients take without announcing SETTINGS_MAX_HEADER_LIST_SIZE: nghttp2 (curl, nghttp)
// refuses a field over 64 KiB with a COMPRESSION_ERROR that ends the whole connection, and
// python-h2 announces 64 KiB.
constexpr size_t kUnannouncedListSize = 64 * 1024;

// Token characters (RFC 9110 section 5.6.2) in lower case, and 0 for every other byte: one
// load per byte both checks a name and lowers it.
constexpr std::array<char, 256> kLowerTokenChars = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 256; ++c) {
    if (!http::kTokenChars[c]) continue;
    table[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  return table;
}();

// Writes the lower-case form of name to out; false when name is no field name (empty, or a
// byte that is no token character).
bool lowerFieldName(std::string_view name, char* out) {
  bool valid = !name.empty();
  for (size_t i = 0; i < name.size(); ++i) {
    char lower = kLowerTokenChars[static_cast<unsigned char>(name[i])];
    out[i] = lower;
    valid = valid & (lower != 0);
  }
  return valid;
}

bool isValueByte(unsigned char c) { return c >= 0x20 ? c != 0x7f : c == '\t'; }

// Whether any byte of the word is below 0x20 or is 0x7F: the borrow of (w - 0x20 per byte)
// sets a byte's top bit where the byte was below 0x20 and its own top bit clear, and the
// same test on w ^ 0x7F per byte finds a 0x7F. Borrows only carry out of a byte that was
// found, so the answer for the word is exact; a tab answers yes too, and the bytes are then
// looked at one by one.
bool mayHoldControlByte(uint64_t w) {
  constexpr uint64_t kEach = 0x0101010101010101;
  constexpr uint64_t kTopBits = 0x8080808080808080;
  uint64_t del = w ^ (kEach * 0x7f);
  return (((w - kEach * 0x20) & ~w) | ((del - kEach) & ~del)) & kTopBits;
}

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

// Eight bytes at a time: reply values are checked on every reply, and most hold none of the
// bytes refused.
bool isH2FieldValue(std::string_view value) {
  if (value.empty()) return true;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  if (blank(value.front()) || blank(value.back())) return false;
  size_t i = 0;
  for (; i + 8 <= value.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, value.data() + i, sizeof word);
    if (!mayHoldControlByte(word)) continue;
    for (size_t j = i; j < i + 8; ++j) {
      if (!isValueByte(static_cast<unsigned char>(value[j]))) return false;
    }
  }
  for (; i < value.size(); ++i) {
    if (!isValueByte(static_cast<unsigned char>(value[i]))) return false;
  }
  return true;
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
  names_ = std::make_unique_for_overwrite<char[]>(nameBytes);
  nva_.reserve(count);
  if (status != 0) {
    auto end = std::to_chars(statusText_, std::end(statusText_), status).ptr;
    add(":status", std::string_view(statusText_, static_cast<size_t>(end - statusText_)));
  }
  for (const http::Header::Field& field : header.fields()) {
    char* lower = names_.get() + namesUsed_;
    if (!lowerFieldName(field.name, lower)) continue;
    std::string_view name(lower, field.name.size());
    if (!sendsField(status, name)) continue;
    namesUsed_ += name.size();
    if (name == "content-length") {
      // Clients refuse a reply with two "content-length" fields or one that is no number.
      contentLength_ = parseContentLength(field.values.front());
      if (contentLength_ >= 0) add(name, field.values.front());
      continue;
    }
    for (std::string_view value : field.values) {
      if (isH2FieldValue(value)) add(name, value);
    }
  }
}

void H2HeaderBlock::add(std::string_view name, std::string_view value) {
  // nghttp2 takes the texts as mutable but only reads them.
  auto bytes = [](std::string_view s) {
    return reinterpret_cast<uint8_t*>(const_cast<char*>(s.data()));
  };
  nva_.push_back({bytes(name), bytes(value), name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
  listSize_ += fieldListSize(name.size(), value.size());
}

void H2HeaderBlock::lendTexts() {
  for (nghttp2_nv& nv : nva_)
    nv.flags = NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE;
}

}  // namespace frontd::server
