// Parsing of URLs and request targets (RFC 3986, RFC 9112 section 3.2).
#include <arpa/inet.h>

#include <algorithm>
#include <string>

#include "base/quote.hpp"
#include "url/escape.hpp"
#include "url/url.hpp"

namespace frontd::url {

namespace {

// The text is quoted with its password masked: parse errors end up in log lines.
Error parseError(std::string_view text, const Error& reason) {
  return Error("parse " + quote(redactPassword(text)) + ": " + reason.text());
}

// Control bytes never belong in a URL (RFC 3986 section 2), and letting them through would
// let a configured or received text split header lines.
bool hasControlByte(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

struct SchemeSplit {
  std::string_view scheme;  // empty when the text has none
  std::string_view rest;    // what follows "scheme:", or the whole text
};

// RFC 3986 section 3.1: scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":". A text that
// does not begin that way has no scheme and is a relative reference as a whole.
Result<SchemeSplit> splitScheme(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (isAsciiLetter(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme");
      return SchemeSplit{text.substr(0, i), text.substr(i + 1)};
    }
    break;
  }
  return SchemeSplit{{}, text};
}

std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// ":" followed by decimal digits (possibly none), or nothing at all.
bool isValidOptionalPort(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  if (colonPort.front() != ':') return false;
  return std::all_of(colonPort.begin() + 1, colonPort.end(), isDigit);
}

Error invalidPort(std::string_view colonPort) {
  return Error("invalid port " + quote(colonPort) + " after host");
}

bool isIPv6Address(std::string_view text) {
  in6_addr address;
  return inet_pton(AF_INET6, std::string(text).c_str(), &address) == 1;
}

// "[" IPv6address [ "%25" zone ] "]" [ ":" port ] (RFC 3986 section 3.2.2, RFC 6874). The
// zone is kept decoded, so the host reads "[fe80::1%eth0]".
Result<std::string> parseIPLiteralHost(std::string_view host) {
  const size_t close = host.rfind(']');
  if (close == std::string_view::npos) return Error("missing ']' in host");
  const std::string_view colonPort = host.substr(close + 1);
  if (!isValidOptionalPort(colonPort)) return invalidPort(colonPort);
  const std::string_view literal = host.substr(1, close - 1);
  const size_t zoneMark = literal.find("%25");
  const std::string_view address = literal.substr(0, zoneMark);
  if (!isIPv6Address(address)) {
    return Error("invalid IPv6 address " + quote(address) + " in host");
  }
  std::string out = "[";
  out += address;
  if (zoneMark != std::string_view::npos) {
    auto zone = unescape(literal.substr(zoneMark + 3), Component::Zone);
    if (!zone) return zone.error();
    if (zone->empty()) return Error("empty IPv6 zone in host");
    out += '%';
    out += *zone;
  }
  out += ']';
  out += colonPort;
  return out;
}

Result<std::string> parseHost(std::string_view host) {
  if (host.starts_with('[')) return parseIPLiteralHost(host);
  if (const size_t bracket = host.find_first_of("[]"); bracket != std::string_view::npos) {
    return Error("invalid character " + quote(host.substr(bracket, 1)) + " in host name");
  }
  if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!isValidOptionalPort(host.substr(colon))) return invalidPort(host.substr(colon));
  }
  return unescape(host, Component::Host);
}

// RFC 3986 section 3.2.1: unreserved, pct-encoded, sub-delims and ":". An "@" may appear too,
// since the authority is split at its last "@".
bool isValidUserinfo(std::string_view userinfo) {
  static constexpr std::string_view kAllowed = "-._~:!$&'()*+,;=%@";
  return std::all_of(userinfo.begin(), userinfo.end(), [](char c) {
    return isAsciiLetter(c) || isDigit(c) || kAllowed.find(c) != std::string_view::npos;
  });
}

Result<Userinfo> parseUserinfo(std::string_view userinfo) {
  if (!isValidUserinfo(userinfo)) return Error("invalid character in user information");
  const size_t colon = userinfo.find(':');
  auto username = unescape(userinfo.substr(0, colon), Component::Username);
  if (!username) return username.error();
  Userinfo user;
  user.username = std::move(*username);
  if (colon != std::string_view::npos) {
    auto password = unescape(userinfo.substr(colon + 1), Component::Password);
    if (!password) return password.error();
    user.password = std::move(*password);
    user.hasPassword = true;
  }
  return user;
}

// authority = [ userinfo "@" ] host [ ":" port ]
Result<void> parseAuthority(std::string_view authority, URL& url) {
  const size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  url.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  auto user = parseUserinfo(authority.substr(0, at));
  if (!user) return user.error();
  url.user = std::move(*user);
  return {};
}

Result<void> setPath(std::string_view escaped, URL& url) {
  auto path = unescape(escaped, Component::Path);
  if (!path) return path.error();
  url.path = std::move(*path);
  if (isDistinctEscaping(escaped, url.path, Component::Path)) url.rawPath = escaped;
  return {};
}

Result<void> setFragment(std::string_view escaped, URL& url) {
  auto fragment = unescape(escaped, Component::Fragment);
  if (!fragment) return fragment.error();
  url.fragment = std::move(*fragment);
  if (isDistinctEscaping(escaped, url.fragment, Component::Fragment)) url.rawFragment = escaped;
  return {};
}

// Splits off the query at the first "?"; a lone "?" at the end is remembered as forceQuery.
std::string_view takeQuery(std::string_view rest, URL& url) {
  const size_t mark = rest.find('?');
  if (mark == std::string_view::npos) return rest;
  if (mark + 1 == rest.size()) {
    url.forceQuery = true;
  } else {
    url.rawQuery = rest.substr(mark + 1);
  }
  return rest.substr(0, mark);
}

// Everything but the fragment. A request target never has an authority without a scheme:
// "//x" there is a path (RFC 9112 section 3.2.1).
Result<URL> parseReference(std::string_view text, bool requestTarget) {
  URL url;
  if (text.empty() && requestTarget) return Error("empty URL");
  if (text == "*") {
    url.path = "*";
    return url;
  }
  auto split = splitScheme(text);
  if (!split) return split.error();
  url.scheme = lowerCase(split->scheme);
  std::string_view rest = takeQuery(split->rest, url);

  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      url.opaque = rest;
      return url;
    }
    if (requestTarget) return Error("invalid URI for request");
    // RFC 3986 section 4.2: the first segment would otherwise read as a scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Error("first path segment in URL cannot contain colon");
    }
  }
  const bool authorityAllowed = !url.scheme.empty() || (!requestTarget && !rest.starts_with("///"));
  if (authorityAllowed && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    const size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    auto parsed = parseAuthority(authority.substr(0, slash), url);
    if (!parsed) return parsed.error();
  }
  auto parsed = setPath(rest, url);
  if (!parsed) return parsed.error();
  return url;
}

// Parses a request target into url, which is empty.
Result<void> parseRequestTarget(std::string_view text, URL& url) {
  if (hasControlByte(text)) return parseError(text, Error("invalid control character in URL"));
  // The usual target: "/" and bytes that stand in a path as they are, then perhaps a query.
  // Such a path is its own decoding and its canonical escaping, so it is taken as it is.
  if (text.starts_with('/')) {
    const size_t plain = unescapedPrefix(text, Component::Path);
    if (plain == text.size() || text[plain] == '?') {
      url.path = takeQuery(text, url);
      return {};
    }
  }
  auto parsed = parseReference(text, true);
  if (!parsed) return parseError(text, parsed.error());
  url = std::move(*parsed);
  return {};
}

}  // namespace

Result<URL> parse(std::string_view text) {
  if (hasControlByte(text)) return parseError(text, Error("invalid control character in URL"));
  const size_t hash = text.find('#');
  auto url = parseReference(text.substr(0, hash), false);
  if (!url) return parseError(text, url.error());
  if (hash != std::string_view::npos) {
    auto parsed = setFragment(text.substr(hash + 1), *url);
    if (!parsed) return parseError(text, parsed.error());
  }
  return url;
}

Result<void> parseRequestURI(std::string_view text, URL& url) {
  url = URL();
  return parseRequestTarget(text, url);
}

Result<URL> parseRequestURI(std::string_view text) {
  URL url;
  auto parsed = parseRequestTarget(text, url);
  if (!parsed) return parsed.error();
  return url;
}

Result<std::string> unescapePath(std::string_view escaped) {
  return unescape(escaped, Component::Path);
}

}  // namespace frontd::url
