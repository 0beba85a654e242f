// Percent-escaping and decoding of the single URL components (RFC 3986 section 2.1); used
// inside the url layer only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace frontd::url {

// The component that a text belongs to; each allows its own set of bytes unescaped.
enum class Component {
  Path,      // RFC 3986 pchar and "/"
  Fragment,  // pchar, "/" and "?"
  Host,      // reg-name or IPv4 address, ":" port and the brackets of an IP literal
  Zone,      // an IPv6 zone identifier (RFC 6874): unreserved characters only
  Username,  // user information up to its first ":"
  Password,  // user information after its first ":"
};

// The text with every byte that the component does not allow unescaped written as %XX,
// upper-case hexadecimal.
std::string escape(std::string_view text, Component component);

// How many bytes at the front of text stand unescaped in the component.
size_t unescapedPrefix(std::string_view text, Component component);

// The text with its %XX sequences decoded. Errors: `invalid URL escape "%zz"` for a "%" not
// followed by two hexadecimal digits; for Host and Zone also an escape of an ASCII byte that
// the component does not allow, and `invalid character "c" in host name` for such a byte
// written unescaped.
Result<std::string> unescape(std::string_view text, Component component);

// True when `raw` is an escaping of `decoded` that is worth keeping: it holds only bytes that
// may stand in the component (and "%" sequences), and it is not escape(decoded) itself.
// `decoded` must be unescape(raw).
bool isDistinctEscaping(std::string_view raw, std::string_view decoded, Component component);

// `raw` when it is a valid escaping of `decoded`, else escape(decoded).
std::string escapedForm(std::string_view raw, std::string_view decoded, Component component);

}  // namespace frontd::url
