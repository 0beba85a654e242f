// The request record from an HTTP/1.x head.
#include "server/h1_request.hpp"

#include <string>

#include "url/url.hpp"

namespace frontd::server {

bool validHostHeader(std::string_view value) {
  for (unsigned char c : value) {
    bool alnum = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
    if (alnum) continue;
    switch (c) {
      case '!':
      case '$':
      case '%':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case '-':
      case '.':
      case ':':
      case ';':
      case '=':
      case '[':
      case ']':
      case '_':
      case '~':
        continue;
      default:
        return false;
    }
  }
  return true;
}

namespace {

// Parses the target into url in place. CONNECT names an authority ("host:port", RFC 9112
// section 3.2.3), which is no URL of its own: it is parsed as the authority of an http URL, and
// the scheme dropped again.
Result<void> parseTarget(std::string_view method, std::string_view target, url::URL& url) {
  if (method == "CONNECT" && !target.starts_with('/')) {
    Result<void> parsed = url::parseRequestURI("http://" + std::string(target), url);
    if (parsed) url.scheme.clear();
    return parsed;
  }
  return url::parseRequestURI(target, url);
}

}  // namespace

std::optional<Refusal> buildRequest(const RequestHead& head, http::Request& out) {
  // The body is framed by its chunks, but this server undoes no other transfer coding and
  // would pass its content on as though none were applied (RFC 9112 section 6.1).
  if (head.codedBeyondChunked) return Refusal{501, ""};
  out.method = std::string(head.method);
  out.protoMajor = head.protoMajor;
  out.protoMinor = head.protoMinor;

  int hostFields = 0;
  std::string_view hostField;
  for (const auto& [name, value] : head.fields) {
    if (http::equalFold(name, "Host")) {
      ++hostFields;
      hostField = value;
      continue;
    }
    out.header.add(name, value);
  }
  if (hostFields > 1) return Refusal{400, "too many Host headers"};
  if (hostFields == 0 && head.protoMinor >= 1 && head.method != "CONNECT") {
    return Refusal{400, "missing required Host header"};
  }
  if (!validHostHeader(hostField)) return Refusal{400, "malformed Host header"};

  Result<void> target = parseTarget(head.method, head.target, out.url);
  if (!target) return Refusal{400, ""};
  out.host = out.url.host.empty() ? std::string(hostField) : out.url.host;
  out.contentLength = head.contentLength;
  return std::nullopt;
}

}  // namespace frontd::server
