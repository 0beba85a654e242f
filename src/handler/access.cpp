// Access checks: the reserved host keys and basic credentials.
#include "handler/access.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>

#include "handler/reply.hpp"
#include "http/abort.hpp"

namespace frontd::handler {

namespace {

constexpr std::string_view kBasicPrefix = "Basic ";

// The 6-bit value of a Base64 digit, or -1.
int base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard Base64 (RFC 4648 section 4) with the padding required; carriage returns and line
// feeds are skipped, any other byte outside the alphabet fails.
std::optional<std::string> decodeBase64(std::string_view text) {
  std::string digits;
  digits.reserve(text.size());
  std::copy_if(text.begin(), text.end(), std::back_inserter(digits),
               [](char c) { return c != '\r' && c != '\n'; });
  if (digits.size() % 4 != 0) return std::nullopt;

  std::string decoded;
  decoded.reserve(digits.size() / 4 * 3);
  for (size_t i = 0; i < digits.size(); i += 4) {
    // Padding is legal only as "xx==" or "xxx=", and only in the final group.
    const size_t padding = digits[i + 3] != '=' ? 0 : digits[i + 2] != '=' ? 1 : 2;
    if (padding > 0 && i + 4 != digits.size()) return std::nullopt;
    std::array<unsigned, 4> values{};
    for (size_t j = 0; j < 4 - padding; ++j) {
      const int digit = base64Digit(digits[i + j]);
      if (digit < 0) return std::nullopt;
      values[j] = static_cast<unsigned>(digit);
    }
    const unsigned group = values[0] << 18 | values[1] << 12 | values[2] << 6 | values[3];
    decoded += static_cast<char>(group >> 16);
    if (padding < 2) decoded += static_cast<char>(group >> 8 & 0xFF);
    if (padding < 1) decoded += static_cast<char>(group & 0xFF);
  }
  return decoded;
}

// Equality whose time depends on the lengths only, never on where the texts first differ, so
// that a client cannot find the configured credentials byte by byte.
bool equalConstantTime(std::string_view given, std::string_view expected) {
  const size_t n = std::max(given.size(), expected.size());
  unsigned difference = given.size() != expected.size() ? 1 : 0;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char a = i < given.size() ? given[i] : 0;
    const unsigned char b = i < expected.size() ? expected[i] : 0;
    difference |= a ^ b;
  }
  return difference == 0;
}

}  // namespace

void handleAdmin(std::string_view key) {
  if (key == "_") throw http::TextAbort("not impl: list");
  if (key == "home") throw http::TextAbort("not impl: home");
}

BasicCredentials basicCredentials(const http::Header& header) {
  const std::string_view value = header.get("Authorization");
  if (value.size() < kBasicPrefix.size() ||
      !http::equalFold(value.substr(0, kBasicPrefix.size()), kBasicPrefix)) {
    return {};
  }
  const auto decoded = decodeBase64(value.substr(kBasicPrefix.size()));
  if (!decoded) return {};
  const size_t colon = decoded->find(':');
  if (colon == std::string::npos) return {};
  return {decoded->substr(0, colon), decoded->substr(colon + 1)};
}

asio::awaitable<bool> basicAuth(http::ReplyWriter& reply, const http::Request& request,
                                const Endpoint& endpoint) {
  if (endpoint.BasicAuth.empty()) co_return true;
  const BasicCredentials given = basicCredentials(request.header);
  if (equalConstantTime(given.username + ":" + given.password, endpoint.BasicAuth)) {
    co_return true;
  }
  reply.header().set("WWW-Authenticate", "Basic");
  co_await replyError(reply, "unexpected basic auth", 401);
  co_return false;
}

}  // namespace frontd::handler
