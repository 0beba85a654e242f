// Reading whole files.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.hpp"

namespace frontd {

// The whole content of the file at path, which may hold at most maxBytes: an endless file such
// as /dev/zero fails instead of filling memory. Errors read "open PATH: REASON" when the file
// cannot be opened, "read PATH: REASON" when it cannot be read (e.g. "read /etc: is a
// directory") and "read PATH: file larger than MAX bytes".
Result<std::string> readFile(const std::string& path, size_t maxBytes);

}  // namespace frontd
