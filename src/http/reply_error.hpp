// Errors of a reply writer's calls, the same for HTTP/1.x and HTTP/2.
#pragma once

#include <system_error>

namespace frontd::http {

enum class ReplyError {
  BodyNotAllowed = 1,     // a body write for a status that allows no body (1xx, 204, 304)
  ContentLengthExceeded,  // the handler wrote more than its declared "Content-Length"
  ReplyState,             // an informational status after the final one, or after a takeover
};

const std::error_category& replyCategory();

inline std::error_code make_error_code(ReplyError e) {
  return {static_cast<int>(e), replyCategory()};
}

}  // namespace frontd::http

template <>
struct std::is_error_code_enum<frontd::http::ReplyError> : std::true_type {};
