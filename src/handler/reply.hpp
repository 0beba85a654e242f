// The replies that the handler writes itself, and the CORS headers it puts on the others.
#pragma once

#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "http/reply_writer.hpp"
#include "http/request.hpp"

namespace frontd::handler {

// Sets the permissive CORS headers, replacing earlier values.
void cors(http::ReplyWriter& reply);

// The plain-text error reply: message and a line feed as the body, with "Content-Type:
// text/plain; charset=utf-8" and "X-Content-Type-Options: nosniff"; any "Content-Length"
// already set is removed, every other header already set stays.
asio::awaitable<void> replyError(http::ReplyWriter& reply, std::string_view message, int status);
// The same without writing the body: status and header set, the body returned.
std::string errorReply(http::ReplyWriter& reply, std::string_view message, int status);

// A redirect to target, resolved against the path of request.url when it has neither scheme nor
// host. "Location" carries it with bytes of 128 and more %-escaped; GET and HEAD get
// "Content-Type: text/html; charset=utf-8", and GET an HTML anchor body naming the status text.
asio::awaitable<void> replyRedirect(http::ReplyWriter& reply, const http::Request& request,
                                    std::string_view target, int status);
// The same without writing the body: status and header set, the body returned (empty but for
// GET).
std::string redirectReply(http::ReplyWriter& reply, const http::Request& request,
                          std::string_view target, int status);

}  // namespace frontd::handler
