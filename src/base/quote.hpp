// The double-quoted form of a text that messages write as %q.
#pragma once

#include <string>
#include <string_view>

namespace frontd {

// The text in double quotes, with quotes and backslashes escaped by a backslash, control
// characters as \a \b \f \n \r \t \v or \xNN, bytes that are not valid UTF-8 as \xNN, and
// non-printable code points as \uNNNN. Valid printable UTF-8 passes unchanged.
std::string quote(std::string_view text);

}  // namespace frontd
