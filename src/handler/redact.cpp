// Masking the password of a URL quoted in a log message.
#include "handler/redact.hpp"

#include <algorithm>

namespace frontd::handler {

std::string redactPassword(std::string_view text) {
  const size_t authority = text.find("//");
  if (authority == std::string_view::npos) return std::string(text);
  const size_t userStart = authority + 2;
  // Without a closing quote, find gives npos and min turns that into the text's end.
  const size_t quoteEnd = std::min(text.find('"', userStart), text.size());
  const size_t at = text.substr(0, quoteEnd).rfind('@');
  if (at == std::string_view::npos || at < userStart) return std::string(text);
  const size_t colon = text.substr(0, at).find(':', userStart);
  if (colon == std::string_view::npos) return std::string(text);
  std::string masked(text.substr(0, colon + 1));
  masked += "xxxxx";
  masked += text.substr(at);
  return masked;
}

}  // namespace frontd::handler
