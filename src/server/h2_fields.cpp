// The field rules of HTTP/2 header blocks.
#include "server/h2_fields.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <span>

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

// The lower-case form of eight name bytes; false when one of them is no letter, digit or
// hyphen (nearly every name is made of those alone; the byte-wise path takes the others).
bool lowerPlainWord(uint64_t word, uint64_t& out) {
  using http::detail::bytesIn;
  out = http::detail::lowerWord(word);
  const uint64_t plain = bytesIn(out, 'a', 'z') | bytesIn(word, '0', '9') | bytesIn(word, '-', '-');
  return plain == 0x80 * http::detail::kEachByte;
}

// Names of four bytes and more, eight bytes at a time: the last word overlaps the one before,
// and a name of four to seven bytes is gathered from its first and its last four. False, with
// some bytes written, when a byte is no letter, digit or hyphen.
bool lowerPlainName(std::string_view name, char* out) {
  using http::detail::loadHalfWord;
  const char* p = name.data();
  const size_t n = name.size();
  uint64_t lowered;
  if (n < 8) {
    if (!lowerPlainWord(loadHalfWord(p) | uint64_t{loadHalfWord(p + n - 4)} << 32, lowered)) {
      return false;
    }
    const auto first = static_cast<uint32_t>(lowered);
    const auto last = static_cast<uint32_t>(lowered >> 32);
    std::memcpy(out, &first, sizeof first);
    std::memcpy(out + n - 4, &last, sizeof last);
    return true;
  }
  for (size_t i = 0;; i += 8) {
    const size_t at = i + 8 < n ? i : n - 8;
    if (!lowerPlainWord(http::detail::loadWord(p + at), lowered)) return false;
    std::memcpy(out + at, &lowered, sizeof lowered);
    if (at == n - 8) return true;
  }
}

// Writes the lower-case form of name to out; false when name is no field name (empty, or a
// byte that is no token character).
bool lowerFieldName(std::string_view name, char* out) {
  if (name.size() >= 4 && lowerPlainName(name, out)) return true;
  bool valid = !name.empty();
  for (size_t i = 0; i < name.size(); ++i) {
    char lower = kLowerTokenChars[static_cast<unsigned char>(name[i])];
    out[i] = lower;
    valid = valid & (lower != 0);
  }
  return valid;
}

bool isValueByte(unsigned char c) { return c >= 0x20 ? c != 0x7f : c == '\t'; }

bool areValueBytes(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (!isValueByte(static_cast<unsigned char>(p[i]))) return false;
  }
  return true;
}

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

// Sixteen bytes at once, in the vectors the compiler has for them (SSE2, NEON): whether one is
// a control byte other than tab, or 0x7F.
bool holdsRefusedByte(const char* p) {
  using Bytes16 = unsigned char __attribute__((vector_size(16)));
  Bytes16 bytes;
  std::memcpy(&bytes, p, sizeof bytes);
  const auto refused = ((bytes < 0x20) & (bytes != '\t')) | (bytes == 0x7f);
  uint64_t halves[2];
  std::memcpy(halves, &refused, sizeof halves);
  return (halves[0] | halves[1]) != 0;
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

// Sixteen or eight bytes at a time, the last piece overlapping the one before and a value of
// four to seven bytes gathered from its first and its last four: reply values are checked on
// every reply, and most hold none of the bytes refused.
bool isH2FieldValue(std::string_view value) {
  using http::detail::loadHalfWord;
  using http::detail::loadWord;
  const size_t n = value.size();
  if (n == 0) return true;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  if (blank(value.front()) || blank(value.back())) return false;
  const char* p = value.data();
  if (n < 4) return areValueBytes(p, n);
  if (n < 8) {
    const uint64_t word = loadHalfWord(p) | uint64_t{loadHalfWord(p + n - 4)} << 32;
    return !mayHoldControlByte(word) || areValueBytes(p, n);
  }
  if (n >= 16) {
    for (size_t i = 0;; i += 16) {
      const size_t at = i + 16 < n ? i : n - 16;
      if (holdsRefusedByte(p + at)) return false;
      if (at == n - 16) return true;
    }
  }
  for (size_t i = 0;; i += 8) {
    const size_t at = i + 8 < n ? i : n - 8;
    if (mayHoldControlByte(loadWord(p + at)) && !areValueBytes(p + at, 8)) return false;
    if (at == n - 8) return true;
  }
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
  // One block: the fields, then their lower-case names.
  const size_t nameSlots = (nameBytes + sizeof(nghttp2_nv) - 1) / sizeof(nghttp2_nv);
  nva_ = std::make_unique_for_overwrite<nghttp2_nv[]>(count + nameSlots);
  names_ = reinterpret_cast<char*>(nva_.get() + count);
  if (status != 0) {
    auto end = std::to_chars(statusText_, std::end(statusText_), status).ptr;
    add(":status", std::string_view(statusText_, static_cast<size_t>(end - statusText_)));
  }
  for (const http::Header::Field& field : header.fields()) {
    char* lower = names_ + namesUsed_;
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
  nva_[fieldCount_++] = {bytes(name), bytes(value), name.size(), value.size(),
                         NGHTTP2_NV_FLAG_NONE};
  listSize_ += fieldListSize(name.size(), value.size());
}

void H2HeaderBlock::lendTexts() {
  for (nghttp2_nv& nv : std::span(nva_.get(), fieldCount_))
    nv.flags = NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE;
}

}  // namespace frontd::server
