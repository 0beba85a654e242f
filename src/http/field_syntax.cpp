// The syntax of header and trailer fields.
#include "http/field_syntax.hpp"

namespace frontd::http {

namespace {

// RFC 9110 section 6.5.1 names what a trailer must not carry: framing (RFC 9112 section 6),
// routing, request modifiers (controls and conditionals), authentication, and the fields
// that tell how to process the content. The connection-specific fields go with them.
constexpr std::string_view kNotInTrailer[] = {
    "Authorization",
    "Cache-Control",
    "Connection",
    "Content-Encoding",
    "Content-Length",
    "Content-Range",
    "Content-Type",
    "Cookie",
    "Expect",
    "Host",
    "If-Match",
    "If-Modified-Since",
    "If-None-Match",
    "If-Range",
    "If-Unmodified-Since",
    "Keep-Alive",
    "Max-Forwards",
    "Pragma",
    "Proxy-Authenticate",
    "Proxy-Authorization",
    "Proxy-Connection",
    "Range",
    "Set-Cookie",
    "Te",
    "Trailer",
    "Transfer-Encoding",
    "Upgrade",
    "Www-Authenticate",
};

}  // namespace

bool isFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!kTokenChars[c]) return false;
  }
  return true;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool nextListElement(std::string_view& list, std::string_view& element, std::string_view trimmed) {
  if (list.data() == nullptr) return false;
  size_t comma = list.find(',');
  element = list.substr(0, comma);
  size_t first = element.find_first_not_of(trimmed);
  element = first == std::string_view::npos
                ? element.substr(0, 0)
                : element.substr(first, element.find_last_not_of(trimmed) - first + 1);
  list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  return true;
}

bool hasToken(std::string_view value, std::string_view token) {
  std::string_view element;
  while (nextListElement(value, element)) {
    bool ascii = true;
    for (unsigned char c : element) ascii = ascii && c < 0x80;
    if (ascii && equalFold(element, token)) return true;
  }
  return false;
}

void TransferCodings::add(std::string_view value) {
  std::string_view element;
  while (nextListElement(value, element)) {
    if (element.empty()) continue;
    // A coding may carry parameters after a semicolon (RFC 9112 section 7).
    std::string_view name = trimBlanks(element.substr(0, element.find(';')));
    ++codings_;
    chunkedLast_ = equalFold(name, "chunked");
    chunked_ += chunkedLast_;
  }
}

TransferFraming TransferCodings::framing() const {
  if (codings_ == 0) return TransferFraming::Malformed;
  if (chunked_ == 0) return TransferFraming::NotChunked;
  return chunked_ == 1 && chunkedLast_ ? TransferFraming::Chunked : TransferFraming::Malformed;
}

bool allowedInTrailer(std::string_view name) {
  for (std::string_view forbidden : kNotInTrailer) {
    if (equalFold(name, forbidden)) return false;
  }
  return true;
}

}  // namespace frontd::http
