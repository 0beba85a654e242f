// Reading whole files.
#pragma once

#include <string>

#include "base/error.hpp"

namespace frontd {

// The whole content of the file at path. Errors read "open PATH: REASON" when the file cannot
// be opened and "read PATH: REASON" when it cannot be read (e.g. "read /etc: is a directory").
Result<std::string> readFile(const std::string& path);

}  // namespace frontd
