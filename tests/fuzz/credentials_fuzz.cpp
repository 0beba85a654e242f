// Reading basic credentials from an "Authorization" value: whatever the value, the reading ends
// with a user name and password, and credentials written in the canonical form read back.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "handler/access.hpp"
#include "http/header.hpp"

namespace {

std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    unsigned group = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    out += kDigits[group >> 18 & 63];
    out += kDigits[group >> 12 & 63];
    out += i + 1 < bytes.size() ? kDigits[group >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? kDigits[group & 63] : '=';
  }
  return out;
}

frontd::handler::BasicCredentials read(std::string_view value) {
  frontd::http::Header header;
  header.add("Authorization", std::string(value));
  return frontd::handler::basicCredentials(header);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)read(text);

  // The input as user:password (the user name ends at the first ":", as the reading splits).
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return 0;
  auto got = read("Basic " + base64(text));
  if (got.username != text.substr(0, colon) || got.password != text.substr(colon + 1)) {
    frontd::fuzz::fail("credentials do not read back",
                       "got " + got.username + " and " + got.password);
  }
  return 0;
}
