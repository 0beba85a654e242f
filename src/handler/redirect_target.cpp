// The text pieces of a redirect reply.
#include "handler/redirect_target.hpp"

#include <algorithm>
#include <vector>

#include "url/url.hpp"

namespace frontd::handler {

// Keeps a stack of segments, each a view into path, which ".." pops: "/a/../../b" pushes "a", pops
// it, drops the second ".." at the root and gives "/b", while the relative "../a/.." gives "..".
std::string cleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> segments;
  size_t begin = 0;
  // At begin == size the segment is empty and skipped; the next begin, size + 1, ends the loop.
  while (begin <= path.size()) {
    size_t end = path.find('/', begin);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(begin, end - begin);
    begin = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment != "..") {
      segments.push_back(segment);
    } else if (!segments.empty() && segments.back() != "..") {
      segments.pop_back();
    } else if (!rooted) {
      segments.push_back(segment);  // a relative path keeps the ".." it cannot resolve
    }
  }
  std::string cleaned = rooted ? "/" : "";
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) cleaned += '/';
    cleaned += segments[i];
  }
  return cleaned.empty() ? "." : cleaned;
}

namespace {

// Whether the text begins with "scheme:" (RFC 3986 section 3.1). Such a target either parses
// with that scheme or does not parse, and is used as it is either way: answered without
// parsing the whole URL on every request.
bool beginsWithScheme(std::string_view text) {
  // Compares ASCII ranges directly, so the locale plays no part.
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.empty() || !letter(text.front())) return false;
  for (char c : text.substr(1)) {
    if (c == ':') return true;
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  // No ":" came before the end, so a plain relative name such as "login" has no scheme.
  return false;
}

}  // namespace

// With requestPath "/a/b", the target "../c/?x=1" is joined to "/a/../c/?x=1", cleaned to "/c",
// given its slash back and returned as "/c/?x=1".
std::string resolveRedirectTarget(std::string_view target, std::string_view requestPath) {
  if (beginsWithScheme(target)) return std::string(target);
  const auto parsed = url::parse(target);
  // A target such as "//host/x" has a host but no scheme, so only the parse finds it.
  if (!parsed.ok() || !parsed->scheme.empty() || !parsed->host.empty()) return std::string(target);

  std::string resolved;
  if (target.empty() || target.front() != '/') {
    const std::string_view base = requestPath.empty() ? "/" : requestPath;
    const size_t lastSlash = base.rfind('/');
    if (lastSlash != std::string_view::npos) resolved = base.substr(0, lastSlash + 1);
  }
  resolved += target;

  // The query is cut off before cleaning, so "//" or ".." inside it stays as written.
  const size_t queryStart = std::min(resolved.find('?'), resolved.size());
  const std::string_view pathPart = std::string_view(resolved).substr(0, queryStart);
  std::string cleaned = cleanPath(pathPart);
  // cleanPath drops a trailing slash except for the root, whose "/" must not be doubled here.
  if (pathPart.ends_with('/') && !cleaned.ends_with('/')) cleaned += '/';
  return cleaned + resolved.substr(queryStart);
}

// Leaves "%" alone, so escapes already in the target are not escaped twice; the UTF-8 bytes C3 A9
// become "%c3%a9".
std::string escapeHighBytes(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, a high byte is negative: it would pass the test below as ASCII without
    // this cast.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      escaped += c;
    } else {
      escaped += '%';
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 0xF];
    }
  }
  return escaped;
}

// Reads each source character once, so the "&" of a reference it has just written is not escaped
// again.
std::string htmlEscape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&#34;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

}  // namespace frontd::handler
