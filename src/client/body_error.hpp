// Errors of reading a back-end's reply body, as error codes for IoResult.
#pragma once

#include <system_error>

namespace frontd::client {

enum class BodyError {
  Truncated = 1,  // the connection ended before the body did
  Malformed,      // the framing (chunked coding) is broken
  BadGzip,        // a gzip-encoded body that does not decompress
  Closed,         // read after the body was closed
};

const std::error_category& bodyErrorCategory();
std::error_code make_error_code(BodyError e);

}  // namespace frontd::client

template <>
struct std::is_error_code_enum<frontd::client::BodyError> : std::true_type {};
