// Request header blocks of HTTP/2.
#include "server/h2_request.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/field_syntax.hpp"
#include "server/h2_fields.hpp"
#include "url/url.hpp"

namespace frontd::server {

namespace {

// Room for the texts of a block at its first field: a browser's dozen fields take about this.
constexpr size_t kTypicalBlockText = 512;
// ... and for its fields.
constexpr size_t kTypicalFieldCount = 16;

const uint8_t* bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// RFC 9113 section 8.2.1: names are lower-case tokens.
bool validField(const H2Field& field) {
  return nghttp2_check_header_name(bytes(field.first), field.first.size()) &&
         isH2FieldValue(field.second);
}

// RFC 9113 section 8.2.2.
bool connectionSpecific(const H2Field& field) {
  if (field.first == "te") return !http::equalFold(field.second, "trailers");
  return isConnectionSpecific(field.first);
}

struct PseudoFields {
  const std::string_view* method = nullptr;
  const std::string_view* scheme = nullptr;
  const std::string_view* authority = nullptr;
  const std::string_view* path = nullptr;
};

// Records a pseudo-header field; false for an unknown or repeated one.
bool takePseudo(const H2Field& field, PseudoFields& pseudo) {
  const std::string_view** slot = nullptr;
  if (field.first == ":method")
    slot = &pseudo.method;
  else if (field.first == ":scheme")
    slot = &pseudo.scheme;
  else if (field.first == ":authority")
    slot = &pseudo.authority;
  else if (field.first == ":path")
    slot = &pseudo.path;
  if (slot == nullptr || *slot != nullptr) return false;
  *slot = &field.second;
  // The values reach HTTP/1.1 request lines and "Host" fields of back-ends: a blank inside
  // ":path" would split the request line. The host value itself gets no character check
  // beyond the rules of every field value.
  if (slot == &pseudo.method) return nghttp2_check_method(bytes(field.second), field.second.size());
  if (slot == &pseudo.path) return nghttp2_check_path(bytes(field.second), field.second.size());
  return isH2FieldValue(field.second);
}

// RFC 9113 sections 8.3.1 and 8.5: CONNECT names only an authority; every other method has
// a scheme and a non-empty path.
bool requiredPseudoPresent(const PseudoFields& pseudo) {
  if (pseudo.method == nullptr) return false;
  if (*pseudo.method == "CONNECT") {
    return pseudo.authority != nullptr && pseudo.scheme == nullptr && pseudo.path == nullptr;
  }
  return pseudo.scheme != nullptr && pseudo.path != nullptr && !pseudo.path->empty();
}

// Regular fields into the header table; false when one is malformed. Cookie crumbs are joined
// into one field for HTTP/1.1 peers (RFC 9113 section 8.2.3).
bool readRegularFields(std::span<const H2Field> fields, http::Request& request,
                       std::string& firstHost) {
  std::optional<std::string> cookie;
  bool seenHost = false;
  for (const H2Field& field : fields) {
    if (field.first.starts_with(':')) continue;
    if (!validField(field) || connectionSpecific(field)) return false;
    if (field.first == "host") {
      if (!seenHost) firstHost = field.second;
      seenHost = true;
    } else if (field.first == "cookie") {
      if (cookie) {
        cookie->append("; ").append(field.second);
      } else {
        cookie.emplace(field.second);
      }
    } else {
      request.header.add(field.first, field.second);
    }
  }
  if (cookie) request.header.set("Cookie", std::move(*cookie));
  return true;
}

bool readContentLength(const http::Header& header, int64_t& contentLength) {
  const http::FieldValues* values = header.values("Content-Length");
  if (values == nullptr) return true;
  for (std::string_view v : *values) {
    if (v != values->front()) return false;
  }
  int64_t n = parseContentLength(values->front());
  if (n < 0) return false;
  contentLength = n;
  return true;
}

}  // namespace

void H2FieldBlock::add(std::string_view name, std::string_view value) {
  size_t needed = used_ + name.size() + value.size();
  if (count_ == fieldCapacity_ || needed > textCapacity_) grow(needed);
  char* at = text_ + used_;
  std::memcpy(at, name.data(), name.size());
  std::memcpy(at + name.size(), value.data(), value.size());
  used_ = needed;
  std::construct_at(fields_ + count_++, std::string_view(at, name.size()),
                    std::string_view(at + name.size(), value.size()));
}

// Moves the fields and the texts into larger storage and points the fields' views at it.
void H2FieldBlock::grow(size_t textNeeded) {
  size_t fieldCapacity =
      count_ < fieldCapacity_ ? fieldCapacity_ : std::max(2 * fieldCapacity_, kTypicalFieldCount);
  size_t textCapacity = textNeeded <= textCapacity_
                            ? textCapacity_
                            : std::max({textNeeded, 2 * textCapacity_, kTypicalBlockText});
  auto storage =
      std::make_unique_for_overwrite<std::byte[]>(fieldCapacity * sizeof(H2Field) + textCapacity);
  auto* fields = reinterpret_cast<H2Field*>(storage.get());
  char* text = reinterpret_cast<char*>(storage.get() + fieldCapacity * sizeof(H2Field));
  if (used_ > 0) std::memcpy(text, text_, used_);
  for (size_t i = 0; i < count_; ++i) {
    size_t nameAt = static_cast<size_t>(fields_[i].first.data() - text_);
    size_t valueAt = static_cast<size_t>(fields_[i].second.data() - text_);
    std::construct_at(fields + i, std::string_view(text + nameAt, fields_[i].first.size()),
                      std::string_view(text + valueAt, fields_[i].second.size()));
  }
  storage_ = std::move(storage);
  fields_ = fields;
  fieldCapacity_ = fieldCapacity;
  text_ = text;
  textCapacity_ = textCapacity;
}

void H2FieldBlock::clear() { *this = H2FieldBlock(); }

H2RequestHead readH2RequestHead(std::span<const H2Field> fields, bool endStream,
                                http::Request& request) {
  PseudoFields pseudo;
  bool regularSeen = false;
  for (const H2Field& field : fields) {
    bool isPseudo = field.first.starts_with(':');
    if (isPseudo && (regularSeen || !takePseudo(field, pseudo))) return H2RequestHead::Malformed;
    regularSeen = regularSeen || !isPseudo;
  }
  if (!requiredPseudoPresent(pseudo)) return H2RequestHead::Malformed;

  std::string firstHost;
  if (!readRegularFields(fields, request, firstHost)) return H2RequestHead::Malformed;
  request.method = *pseudo.method;
  request.protoMajor = 2;
  request.protoMinor = 0;
  request.host =
      pseudo.authority != nullptr && !pseudo.authority->empty() ? *pseudo.authority : firstHost;
  request.contentLength = endStream ? 0 : -1;
  if (!readContentLength(request.header, request.contentLength)) return H2RequestHead::Malformed;
  if (endStream && request.contentLength > 0) return H2RequestHead::Malformed;

  if (request.method == "CONNECT") {
    request.url.host = request.host;
    return H2RequestHead::Valid;
  }
  if (*pseudo.path == "*") {
    return request.method == "OPTIONS" ? H2RequestHead::AsteriskOptions : H2RequestHead::Malformed;
  }
  Result<void> target = url::parseRequestURI(*pseudo.path, request.url);
  return target ? H2RequestHead::Valid : H2RequestHead::Malformed;
}

bool readH2Trailer(std::span<const H2Field> fields, http::Header& trailer) {
  for (const H2Field& field : fields) {
    if (field.first.starts_with(':') || !validField(field)) return false;
    // RFC 9110 section 6.5.1: framing, routing and control fields are dropped from a trailer,
    // never applied or passed on; the message stands.
    if (http::allowedInTrailer(field.first)) trailer.add(field.first, field.second);
  }
  return true;
}

}  // namespace frontd::server
