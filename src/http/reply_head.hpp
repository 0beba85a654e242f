// What the server adds to a reply's header before it leaves, the same for HTTP/1.x and HTTP/2.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/header.hpp"

namespace frontd::http {

// False for 1xx, 204 and 304, whose replies never carry a body (RFC 9110 section 6.4.1).
bool bodyAllowedForStatus(int status);

// The current time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"), formatted once a second.
const std::string& httpDateNow();

// Completes the final header just before it is sent:
// - "Date" when the handler set none;
// - "Content-Type" from detectContentType(body) when there is none, no "Content-Encoding", the
//   status allows a body and body (the first bytes written) is not empty;
// - "Content-Length" when the handler set none nor "Transfer-Encoding", the whole body is in
//   `body` (complete: the handler has returned), the status allows a body, and the reply is
//   not a HEAD reply without body bytes.
void completeReplyHeader(Header& header, int status, bool isHead, std::span<const char> body,
                         bool complete);

// The fields completeReplyHeader would add, in its order, without adding them: for a writer
// that puts them straight after the table's own fields. Each is empty when none is added.
struct ReplyAdditions {
  std::string_view date;
  std::string_view contentType;
  std::optional<size_t> contentLength;
};
ReplyAdditions replyAdditions(const Header& header, int status, bool isHead,
                              std::span<const char> body, bool complete);

}  // namespace frontd::http
