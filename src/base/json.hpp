// JSON string literals for lines that log tools read (RFC 8259).
#pragma once

#include <string>
#include <string_view>

namespace frontd {

// Appends text to out as a JSON string literal, quotes included, such that the literal never
// holds a raw control character, line break or invalid UTF-8, whatever bytes text holds: quotes
// and backslashes are escaped, control characters (C0, DEL and C1) and the other code points
// that are not printable (line and paragraph separators, format characters) become \uNNNN
// (\n \r \t \b \f for their own), and each byte that is not part of valid UTF-8 becomes
// \ufffd, the replacement character. Valid printable UTF-8 passes unchanged.
void appendJsonString(std::string& out, std::string_view text);

}  // namespace frontd
