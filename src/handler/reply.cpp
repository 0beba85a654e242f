// The replies that the handler writes itself.
#include "handler/reply.hpp"

#include <string>

#include "handler/redirect_target.hpp"
#include "http/status.hpp"

namespace frontd::handler {

namespace {

asio::awaitable<void> writeBody(http::ReplyWriter& reply, std::string_view body) {
  co_await reply.write(std::span<const char>(body.data(), body.size()));
}

}  // namespace

void cors(http::ReplyWriter& reply) {
  http::Header& header = reply.header();
  header.set(http::CanonicalName("Access-Control-Allow-Origin"), "*");
  header.set(http::CanonicalName("Access-Control-Allow-Headers"),
             "X-Auth-Token, content-type, Content-Type");
  header.set(http::CanonicalName("Access-Control-Allow-Methods"),
             "GET, POST, PUT, OPTIONS, TRACE, PATCH, HEAD, DELETE");
}

asio::awaitable<void> replyError(http::ReplyWriter& reply, std::string_view message, int status) {
  reply.header().del("Content-Length");
  reply.header().set("Content-Type", "text/plain; charset=utf-8");
  reply.header().set("X-Content-Type-Options", "nosniff");
  reply.writeStatus(status);
  co_await writeBody(reply, std::string(message) + "\n");
}

asio::awaitable<void> replyRedirect(http::ReplyWriter& reply, const http::Request& request,
                                    std::string_view target, int status) {
  const std::string resolved = resolveRedirectTarget(target, request.url.path);
  reply.header().set("Location", escapeHighBytes(resolved));
  const bool isGet = request.method == "GET";
  if (isGet || request.method == "HEAD") {
    reply.header().set("Content-Type", "text/html; charset=utf-8");
  }
  reply.writeStatus(status);
  if (!isGet) co_return;
  const std::string body = "<a href=\"" + htmlEscape(resolved) + "\">" +
                           std::string(http::statusText(status)) + "</a>.\n\n";
  co_await writeBody(reply, body);
}

}  // namespace frontd::handler
