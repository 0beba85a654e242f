// URL parsing and writing: a URL that parses is written back as text that parses to the same
// URL and is written the same way again; request targets, escaping and redaction hold up too.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "url/url.hpp"

namespace {

using frontd::url::URL;

std::string describe(const URL& u) {
  std::string out = "scheme=" + u.scheme + " opaque=" + u.opaque + " host=" + u.host +
                    " path=" + u.path + " rawPath=" + u.rawPath +
                    " forceQuery=" + (u.forceQuery ? "1" : "0") + " rawQuery=" + u.rawQuery +
                    " fragment=" + u.fragment + " rawFragment=" + u.rawFragment;
  if (u.user) {
    out += " user=" + u.user->username + (u.user->hasPassword ? ":" + u.user->password : "");
  }
  return out;
}

// The fields that writing keeps: the escaped forms, not which of them was stored raw. Before a
// path that would read otherwise, the writer puts "./" (a first segment with a colon, RFC 3986
// section 4.2) or "/." (a path that begins with "//" and no authority, section 3.3), which
// parses back as part of the path: the same reference, so pathPrefix is that prefix then.
bool sameURL(const URL& a, const URL& b, std::string_view pathPrefix) {
  bool sameUser = a.user.has_value() == b.user.has_value() &&
                  (!a.user || (a.user->username == b.user->username &&
                               a.user->hasPassword == b.user->hasPassword &&
                               a.user->password == b.user->password));
  const std::string prefix(pathPrefix);
  return sameUser && a.scheme == b.scheme && a.opaque == b.opaque && a.host == b.host &&
         prefix + a.path == b.path && prefix + a.escapedPath() == b.escapedPath() &&
         a.forceQuery == b.forceQuery && a.rawQuery == b.rawQuery && a.fragment == b.fragment &&
         a.escapedFragment() == b.escapedFragment();
}

[[noreturn]] void fail(std::string_view what, std::string_view text, const std::string& detail) {
  frontd::fuzz::fail(what, "input: " + std::string(text) + "\n  " + detail);
}

void roundTrip(std::string_view text, const URL& first) {
  const std::string written = first.string();
  auto again = frontd::url::parse(written);
  if (!again) fail("a written URL does not parse", text, written + ": " + again.error().text());
  std::string_view added;
  for (std::string_view prefix : {"./", "/."}) {
    if (written.starts_with(prefix) && !first.escapedPath().starts_with(prefix)) added = prefix;
  }
  if (!sameURL(first, *again, added)) {
    fail("a written URL parses to another URL", text,
         "written " + written + "\n  first  " + describe(first) + "\n  again  " + describe(*again));
  }
  if (again->string() != written) {
    fail("writing is not stable", text, written + " then " + again->string());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto u = frontd::url::parse(text)) {
    roundTrip(text, *u);
    (void)u->requestURI();
    (void)u->hostname();
    (void)u->port();
    (void)u->redacted();
  }
  if (auto target = frontd::url::parseRequestURI(text)) (void)target->requestURI();
  (void)frontd::url::redactPassword(text);

  const std::string escaped = frontd::url::escapePath(text);
  auto unescaped = frontd::url::unescapePath(escaped);
  if (!unescaped || *unescaped != text) fail("escapePath does not unescape", text, escaped);
  return 0;
}
