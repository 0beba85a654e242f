// HTTP/1.x header blocks at the wire.
#include "http/wire.hpp"

#include <algorithm>
#include <cstring>

namespace frontd::http {

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ");
  size_t start = out.size();
  out.append(value);
  // Values almost never hold a line break: look for one with memchr before going byte by byte.
  char* text = out.data() + start;
  if (std::memchr(text, '\r', value.size()) || std::memchr(text, '\n', value.size())) {
    std::replace_if(
        text, text + value.size(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  }
  out.append("\r\n");
}

void appendFields(std::string& out, const Header& header,
                  std::initializer_list<std::string_view> skip) {
  for (const Header::Field& field : header.fields()) {
    bool skipped = false;
    for (std::string_view name : skip) skipped = skipped || equalFold(field.name, name);
    if (skipped) continue;
    for (std::string_view value : field.values) appendField(out, field.name, value);
  }
}

}  // namespace frontd::http
