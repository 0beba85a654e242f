// The replies that the handler writes itself.
#include "handler/reply.hpp"

#include <string>

#include "handler/redirect_target.hpp"
#include "http/status.hpp"

namespace frontd::handler {

namespace {

asio::awaitable<void> writeBody(http::ReplyWriter& reply, std::string body) {
  if (body.empty()) co_return;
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

std::string errorReply(http::ReplyWriter& reply, std::string_view message, int status) {
  http::Header& header = reply.header();
  header.del("Content-Length");
  header.set(http::CanonicalName("Content-Type"), "text/plain; charset=utf-8");
  header.set(http::CanonicalName("X-Content-Type-Options"), "nosniff");
  reply.writeStatus(status);
  std::string body;
  body.reserve(message.size() + 1);
  body += message;
  body += '\n';
  return body;
}

asio::awaitable<void> replyError(http::ReplyWriter& reply, std::string_view message, int status) {
  return writeBody(reply, errorReply(reply, message, status));
}

std::string redirectReply(http::ReplyWriter& reply, const http::Request& request,
                          std::string_view target, int status) {
  std::string resolved = resolveRedirectTarget(target, request.url.path);
  reply.header().set(http::CanonicalName("Location"), escapeHighBytes(resolved));
  const bool isGet = request.method == "GET";
  if (isGet || request.method == "HEAD") {
    reply.header().set(http::CanonicalName("Content-Type"), "text/html; charset=utf-8");
  }
  reply.writeStatus(status);
  if (!isGet) return std::string();
  return "<a href=\"" + htmlEscape(resolved) + "\">" + std::string(http::statusText(status)) +
         "</a>.\n\n";
}

asio::awaitable<void> replyRedirect(http::ReplyWriter& reply, const http::Request& request,
                                    std::string_view target, int status) {
  return writeBody(reply, redirectReply(reply, request, target, status));
}

}  // namespace frontd::handler
