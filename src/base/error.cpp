// Error texts.
#include "base/error.hpp"

#include <cctype>
#include <cstring>

namespace frontd {

Error Error::wrap(std::string_view context) const {
  std::string text(context);
  text += ": ";
  text += text_;
  return Error(std::move(text));
}

std::string systemErrorText(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  // Through unsigned char, because tolower is undefined for negative values other than EOF, which
  // a plain char may hold.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string systemErrorText(const std::error_code& ec) {
  // On POSIX both categories number their errors as errno does, so strerror_r applies; any other
  // category has its own numbering and must supply its own message.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return systemErrorText(ec.value());
  }
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace frontd
