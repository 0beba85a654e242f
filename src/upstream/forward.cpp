// Forwarding one request: the target, its upstream client and the relay.
#include "upstream/forward.hpp"

#include "base/log.hpp"
#include "base/quote.hpp"
#include "upstream/dial.hpp"
#include "upstream/relay.hpp"
#include "upstream/rewrite.hpp"

namespace frontd::upstream {

namespace {

// The target with the password of its user information, if any, written as "xxxxx".
std::string redactTarget(std::string_view to) {
  size_t authority = to.find("://");
  if (authority == std::string_view::npos) return std::string(to);
  authority += 3;
  size_t end = to.find_first_of("/?#", authority);
  std::string_view hostPart = to.substr(authority, end - authority);
  size_t at = hostPart.rfind('@');
  if (at == std::string_view::npos) return std::string(to);
  size_t colon = hostPart.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(to);
  std::string out(to);
  out.replace(authority + colon + 1, at - colon - 1, "xxxxx");
  return out;
}

// A parse error quotes the target whole; a log line must not carry its password.
std::string redactedParseError(const Error& error, std::string_view to) {
  std::string text = error.text();
  const std::string quoted = quote(to);
  if (size_t at = text.find(quoted); at != std::string::npos) {
    text.replace(at, quoted.size(), quote(redactTarget(to)));
  }
  return text;
}

}  // namespace

asio::awaitable<void> forward(http::ReplyWriter& reply, http::Request& request,
                              const std::string& to, const std::string& key) {
  Result<url::URL> target = url::parse(to);
  if (!target) {
    // A target the configuration let through but that cannot be used: the client learns
    // that the gateway failed, and the process goes on.
    logLine("[" + key + "] " + redactedParseError(target.error(), to));
    reply.writeStatus(502);
    co_return;
  }
  std::unique_ptr<http::Exchanger> transport = co_await upstreamClient(*target);
  redirPurge exchanger(request.host, target->host, std::move(transport));
  co_await relayRequest(reply, request, exchanger, *target);
}

}  // namespace frontd::upstream
