// The process logger: whole lines on standard error, prefixed with the local date and time.
#pragma once

#include <string>
#include <string_view>

namespace frontd {

// Writes "YYYY/MM/DD HH:MM:SS message" to standard error in one write(2), adding a line feed
// when the message has none. Safe to call from any thread; lines never interleave.
void logLine(std::string_view message);

// text with every line break followed by a tab, so that a text of several lines reads as the
// continuation of one log record.
std::string continuedLines(std::string_view text);

}  // namespace frontd
