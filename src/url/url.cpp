// The URL's accessors and its writer.
#include "url/url.hpp"

#include <algorithm>

#include "url/escape.hpp"

namespace frontd::url {

namespace {

struct HostPort {
  std::string_view host;
  std::string_view port;
};

// Splits at the last ":" when only digits follow it (so "[::1]" keeps its colons), then
// drops the brackets of an IP literal.
HostPort splitHostPort(std::string_view hostPort) {
  HostPort out{hostPort, {}};
  const size_t colon = hostPort.rfind(':');
  // A loop of its own: find_first_not_of calls memchr once per byte it looks at.
  auto digitsOnly = [](std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (colon != std::string_view::npos && digitsOnly(hostPort.substr(colon + 1))) {
    out.host = hostPort.substr(0, colon);
    out.port = hostPort.substr(colon + 1);
  }
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  return out;
}

std::string userinfoText(const Userinfo& user) {
  std::string out = escape(user.username, Component::Username);
  if (user.hasPassword) {
    out += ':';
    out += escape(user.password, Component::Password);
  }
  return out;
}

// The scheme, the authority and the path, or the scheme and the opaque part.
void writeHierarchy(const URL& url, std::string& out) {
  if (!url.opaque.empty()) {
    out += url.opaque;
    return;
  }
  if (!url.scheme.empty() || !url.host.empty() || url.user) {
    if (!url.host.empty() || !url.path.empty() || url.user) out += "//";
    if (url.user) {
      out += userinfoText(*url.user);
      out += '@';
    }
    out += escape(url.host, Component::Host);
  }
  const std::string path = url.escapedPath();
  // RFC 3986 section 3.3: after an authority the path is empty or begins with "/".
  if (!path.empty() && path.front() != '/' && !url.host.empty()) out += '/';
  // Without an authority, a path that begins with "//" would read back as one (RFC 3986
  // section 3.3): "/." before it keeps the path, a dot segment that resolving removes (section
  // 5.2.4). One that begins with "///" reads back as a path already.
  if (out.empty() && path.starts_with("//") && !path.starts_with("///")) out += "/.";
  // RFC 3986 section 4.2: a colon in the first segment of a relative path would read as a
  // scheme, so the segment is written after "./".
  if (out.empty() && path.substr(0, path.find('/')).find(':') != std::string::npos) out += "./";
  out += path;
}

}  // namespace

std::string URL::escapedPath() const { return escapedForm(rawPath, path, Component::Path); }

std::string URL::escapedFragment() const {
  return escapedForm(rawFragment, fragment, Component::Fragment);
}

std::string URL::hostname() const { return std::string(splitHostPort(host).host); }

std::string URL::port() const { return std::string(splitHostPort(host).port); }

std::string URL::requestURI() const {
  std::string out;
  if (opaque.empty()) {
    out = escapedPath();
    if (out.empty()) out = "/";
  } else if (opaque.starts_with("//")) {
    out = scheme + ":" + opaque;
  } else {
    out = opaque;
  }
  if (forceQuery || !rawQuery.empty()) {
    out += '?';
    out += rawQuery;
  }
  return out;
}

std::string URL::string() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  writeHierarchy(*this, out);
  if (forceQuery || !rawQuery.empty()) {
    out += '?';
    out += rawQuery;
  }
  if (!fragment.empty()) {
    out += '#';
    out += escapedFragment();
  }
  return out;
}

std::string redactPassword(std::string_view text) {
  const size_t authority = text.find("//");
  if (authority == std::string_view::npos) return std::string(text);
  const size_t userStart = authority + 2;
  const size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < userStart) return std::string(text);
  const size_t colon = text.substr(0, at).find(':', userStart);
  if (colon == std::string_view::npos) return std::string(text);
  std::string masked(text.substr(0, colon + 1));
  masked += "xxxxx";
  masked += text.substr(at);
  return masked;
}

std::string URL::redacted() const {
  if (!user || !user->hasPassword) return string();
  URL copy = *this;
  copy.user->password = "xxxxx";
  return copy.string();
}

std::string escapePath(std::string_view path) { return escape(path, Component::Path); }

}  // namespace frontd::url
