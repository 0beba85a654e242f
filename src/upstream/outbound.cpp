// The outbound request.
#include "upstream/outbound.hpp"

#include <algorithm>

#include "http/field_syntax.hpp"

namespace frontd::upstream {

namespace {

// RFC 9110 section 7.6.1, with the older names that peers still send.
constexpr std::string_view kHopHeaders[] = {
    "Connection",
    "Proxy-Connection",
    "Keep-Alive",
    "Proxy-Authenticate",
    "Proxy-Authorization",
    "Te",
    "Trailer",
    "Transfer-Encoding",
    "Upgrade",
};

bool startsWithSlash(std::string_view s) { return !s.empty() && s.front() == '/'; }
bool endsWithSlash(std::string_view s) { return !s.empty() && s.back() == '/'; }

// Joins two paths with exactly one "/" at the seam.
std::string joinWithOneSlash(std::string_view left, std::string_view right) {
  if (endsWithSlash(left) && startsWithSlash(right)) {
    return std::string(left).append(right.substr(1));
  }
  if (!endsWithSlash(left) && !startsWithSlash(right)) {
    return std::string(left).append("/").append(right);
  }
  return std::string(left).append(right);
}

// Joins target's path in front of outbound's. When either side has an escaped form of its own
// (an escaped slash, say), the seam is decided on the escaped forms and both forms are kept, so
// "/a%2Fb" reaches the back-end as written.
void joinPath(const url::URL& target, url::URL& outbound) {
  if (target.rawPath.empty() && outbound.rawPath.empty()) {
    outbound.path = joinWithOneSlash(target.path, outbound.path);
    return;
  }
  const std::string left = target.escapedPath();
  const std::string right = outbound.escapedPath();
  if (endsWithSlash(left) && startsWithSlash(right)) {
    std::string_view rightPath = outbound.path;
    outbound.path = target.path + std::string(rightPath.substr(rightPath.empty() ? 0 : 1));
    outbound.rawPath = left + right.substr(1);
  } else if (!endsWithSlash(left) && !startsWithSlash(right)) {
    outbound.path = target.path + "/" + outbound.path;
    outbound.rawPath = left + "/" + right;
  } else {
    outbound.path = target.path + outbound.path;
    outbound.rawPath = left + right;
  }
}

// Whether s holds a bracket, or with colons too a colon. A loop of its own: find_first_of calls
// memchr once per byte of s.
bool holdsBracket(std::string_view s, bool colons) {
  return std::any_of(s.begin(), s.end(),
                     [colons](char c) { return c == '[' || c == ']' || (colons && c == ':'); });
}

// The host of "host:port" or "[v6]:port", brackets removed; false for any other form.
bool hostOfHostPort(std::string_view addr, std::string_view& host) {
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return false;
    }
    std::string_view port = addr.substr(close + 2);
    if (holdsBracket(port, true)) return false;
    host = addr.substr(1, close - 1);
    return true;
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = addr.substr(0, colon);
  return !holdsBracket(host, true) && !holdsBracket(addr.substr(colon + 1), false);
}

}  // namespace

void rewriteTarget(http::Request& outbound, const url::URL& target) {
  url::URL& out = outbound.url;
  out.scheme = target.scheme;
  out.host = target.host;
  joinPath(target, out);
  if (!target.rawQuery.empty() && !out.rawQuery.empty()) {
    out.rawQuery = target.rawQuery + "&" + out.rawQuery;
  } else {
    out.rawQuery = target.rawQuery + out.rawQuery;
  }
}

void stripHopHeaders(http::Header& header) {
  if (const auto* connection = header.values("Connection")) {
    const http::FieldValues named = *connection;  // a copy: del() changes the table
    for (std::string_view value : named) {
      std::string_view name;
      while (http::nextListElement(value, name, " \t\r\n")) {
        if (!name.empty()) header.del(name);
      }
    }
  }
  header.delAll(kHopHeaders);
}

std::string upgradeProtocol(const http::Header& header) {
  if (!http::anyValueHasToken(header, "Connection", "upgrade")) return {};
  return std::string(header.get("Upgrade"));
}

bool isPrintableProtocol(std::string_view protocol) {
  for (unsigned char c : protocol) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

void appendForwardedFor(http::Header& header, std::string_view remoteAddr) {
  std::string_view client;
  if (!hostOfHostPort(remoteAddr, client)) return;
  std::string value;
  if (const auto* prior = header.values("X-Forwarded-For")) {
    for (std::string_view hop : *prior) value.append(hop).append(", ");
  }
  value.append(client);
  header.set(http::CanonicalName("X-Forwarded-For"), std::move(value));
}

}  // namespace frontd::upstream
