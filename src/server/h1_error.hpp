// Errors of HTTP/1.x request bodies, as std::error_code values.
#pragma once

#include <system_error>

namespace frontd::server {

enum class H1Error {
  UnexpectedEof = 1,  // the client closed the connection inside a request body
  MalformedBody,      // chunked framing or trailers that llhttp refused
  TrailersTooLarge,   // trailer fields beyond the header size limit
  BodyUnavailable,    // the body was closed, or the connection taken over
};

const std::error_category& h1Category();

inline std::error_code make_error_code(H1Error e) { return {static_cast<int>(e), h1Category()}; }

}  // namespace frontd::server

template <>
struct std::is_error_code_enum<frontd::server::H1Error> : std::true_type {};
