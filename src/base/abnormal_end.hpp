// The abnormal end of the process.
#pragma once

#include <string_view>

namespace frontd {

// Writes "panic: " and the error text (every line break followed by a tab), a line break, an
// empty line and a trace of the calls that led here to standard error, then exits with status 2.
[[noreturn]] void abnormalEnd(std::string_view errorText);

}  // namespace frontd
