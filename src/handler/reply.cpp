// The replies that the handler writes itself.
#include "handler/reply.hpp"

#include <string>

#include "handler/redirect_target.hpp"
#include "http/status.hpp"

namespace frontd::handler {

namespace {

// Takes the body by value so that the coroutine's frame owns the bytes while the write is
// suspended. An empty body causes no write at all.
asio::awaitable<void> writeBody(http::ReplyWriter& reply, std::string body) {
  if (body.empty()) co_return;
  co_await reply.write(std::span<const char>(body.data(), body.size()));
}

}  // namespace

void cors(http::ReplyWriter& reply) {
  http::Header& header = reply.header();
  header.set(http::CanonicalName("Access-Control-Allow-Origin"), http::FixedValue("*"));
  header.set(http::CanonicalName("Access-Control-Allow-Headers"),
             http::FixedValue("X-Auth-Token, content-type, Content-Type"));
  header.set(http::CanonicalName("Access-Control-Allow-Methods"),
             http::FixedValue("GET, POST, PUT, OPTIONS, TRACE, PATCH, HEAD, DELETE"));
}

std::string errorReply(http::ReplyWriter& reply, std::string_view message, int status) {
  http::Header& header = reply.header();
  // A length set earlier would describe some other body, not the message built here.
  header.del("Content-Length");
  header.set(http::CanonicalName("Content-Type"), http::FixedValue("text/plain; charset=utf-8"));
  header.set(http::CanonicalName("X-Content-Type-Options"), http::FixedValue("nosniff"));
  reply.writeStatus(status);
  std::string body;
  body.reserve(message.size() + 1);
  body += message;
  body += '\n';
  return body;
}

// Not a coroutine itself: errorReply sets status and header during this call, and only the body
// write waits for the co_await. So message need not outlive the call, but reply must last until
// the write is done.
asio::awaitable<void> replyError(http::ReplyWriter& reply, std::string_view message, int status) {
  return writeBody(reply, errorReply(reply, message, status));
}

// Both texts start from the same resolved target but are escaped differently: "/a?x=1&y=2" stays
// so in location and becomes "/a?x=1&amp;y=2" in the anchor. The request's method plays no part,
// and status shows only in the anchor.
RedirectTexts redirectTexts(std::string_view target, std::string_view requestPath, int status) {
  const std::string resolved = resolveRedirectTarget(target, requestPath);
  return {escapeHighBytes(resolved), "<a href=\"" + htmlEscape(resolved) + "\">" +
                                         std::string(http::statusText(status)) + "</a>.\n\n"};
}

std::string redirectReply(http::ReplyWriter& reply, std::string_view method,
                          const RedirectTexts& texts, int status) {
  reply.header().set(http::CanonicalName("Location"), texts.location);
  // HEAD gets the same Content-Type as GET but, like the other methods, an empty body.
  const bool isGet = method == "GET";
  if (isGet || method == "HEAD") {
    reply.header().set(http::CanonicalName("Content-Type"),
                       http::FixedValue("text/html; charset=utf-8"));
  }
  reply.writeStatus(status);
  return isGet ? texts.anchor : std::string();
}

}  // namespace frontd::handler
