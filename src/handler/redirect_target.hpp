// The text pieces of a redirect reply: the target resolved and cleaned, its "Location" form and
// its HTML form. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace frontd::handler {

// Lexical path cleaning: runs of "/" become one, "." segments go, each ".." goes with the
// segment before it (a rooted path drops leading ".."), a trailing "/" goes unless the path is
// "/", and an empty result is ".".
std::string cleanPath(std::string_view path);

// A redirect target as the client should see it. A target with a scheme or a host (or one
// that does not parse as a URL) is returned as it is. Otherwise it is resolved against
// requestPath ("/" when empty): a target not beginning with "/" gets the directory part of
// requestPath in front, then its path part (before the first "?") is cleaned, keeping a
// trailing "/" that it had.
std::string resolveRedirectTarget(std::string_view target, std::string_view requestPath);

// The target for a "Location" header: every byte of 128 or more as "%" and two lower-case hex
// digits, all other bytes unchanged.
std::string escapeHighBytes(std::string_view text);

// The text with & < > " ' replaced by their HTML character references.
std::string htmlEscape(std::string_view text);

}  // namespace frontd::handler
