// URLs: parsing, escaping and writing (RFC 3986, with the leniencies that HTTP peers rely on).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace frontd::url {

struct Userinfo {
  std::string username;
  std::string password;
  bool hasPassword = false;
};

// A parsed URL. Texts are decoded unless their name says raw or escaped.
struct URL {
  std::string scheme;            // lower-cased; empty for a relative reference
  std::string opaque;            // the part after "scheme:" when it does not begin with "/"
  std::optional<Userinfo> user;  // user information before "@" in the authority
  std::string host;              // host or host:port as written, IPv6 literals in brackets
  std::string path;              // decoded path
  std::string rawPath;           // escaped path, kept only when it is not escapePath(path)
  bool forceQuery = false;       // the URL ended in "?" with nothing after it
  std::string rawQuery;          // the query after "?", never decoded
  std::string fragment;          // decoded fragment
  std::string rawFragment;       // escaped fragment, kept only when not the canonical one

  // rawPath when it is a valid escaping of path, else the canonical escaping of path.
  std::string escapedPath() const;
  // The fragment in escaped form, in the same way.
  std::string escapedFragment() const;
  // The host without its port and brackets.
  std::string hostname() const;
  // The port after the host's last ":" (outside brackets), or empty text.
  std::string port() const;
  // The path in escaped form and "?query" when there is one: "/" for an empty path.
  std::string requestURI() const;
  // The URL written back as text (the writer): scheme, "//", user information, host, the
  // escaped path, "?" query and "#" fragment.
  std::string string() const;
  // string() with the password, where there is one, written as "xxxxx": for log lines.
  std::string redacted() const;
};

// Parses an absolute URL or a relative reference, with an optional "#fragment". A text whose
// part before the first ":" is no scheme (it starts with a digit, say) is a relative
// reference; "name:rest" with a rest not beginning with "/" gives scheme and opaque. The query
// is kept as sent: only control bytes are refused there, as everywhere in the text. Errors
// read `parse "TEXT": REASON` with TEXT as given, REASON one of: "invalid control character in
// URL", "missing protocol scheme", "first path segment in URL cannot contain colon",
// `invalid URL escape "%zz"`, `invalid port ":x" after host`, `invalid character " " in host
// name`, "missing ']' in host", `invalid IPv6 address "g::1" in host`, "empty IPv6 zone in
// host", "invalid character in user information".
Result<URL> parse(std::string_view text);

// The text of a URL, parsed or not, with the password of its user information ("//user:PASSWORD@")
// written as "xxxxx", for messages that go to a log. The user information is taken to end at
// the text's last "@", so a password holding "/" or "@" is masked whole. Texts without a
// password come back unchanged. Parse errors quote their text in this form.
std::string redactPassword(std::string_view text);

// Parses an HTTP request target (RFC 9112 section 3.2): origin form "/path?q", absolute form
// "http://h/p?q", or "*" (path "*"). "#" is no delimiter here and "//x" is a path, not an
// authority. Errors as for parse, and also "empty URL" and, for a target that begins with
// neither "/" nor a scheme, "invalid URI for request".
Result<URL> parseRequestURI(std::string_view text);
// The same into url, which is replaced whole (and left empty on an error): a request record's
// URL is filled in place, without a parsed copy moved into it.
Result<void> parseRequestURI(std::string_view text, URL& url);

// The canonical escaping of a decoded path: the RFC 3986 pchar bytes (letters, digits,
// "-._~", the sub-delimiters "!$&'()*+,;=", ":" and "@") and "/" stay as they are; every other
// byte, "%", "?", "#", brackets, space and bytes of 128 or more included, is written as %XX
// with upper-case hexadecimal digits.
std::string escapePath(std::string_view path);

// Decodes %XX sequences of an escaped path; an error for a malformed sequence.
Result<std::string> unescapePath(std::string_view escaped);

}  // namespace frontd::url
