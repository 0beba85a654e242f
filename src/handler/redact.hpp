// Masking the password of a URL quoted in a message that goes to the log.
#pragma once

#include <string>
#include <string_view>

namespace frontd::handler {

// The text with the password of its first URL authority ("//user:password@") written as
// "xxxxx". Meant for texts that quote a URL which may not parse, such as a URL parse error
// (`parse "TEXT": REASON`): the user information is taken to end at the last "@" before the
// closing double quote (or the end of the text), so a password holding "/" or "@" is masked
// whole. Texts without such a password are returned unchanged.
std::string redactPassword(std::string_view text);

}  // namespace frontd::handler
