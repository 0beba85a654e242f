// HTTP/1.x header blocks at the wire.
#include "http/wire.hpp"

namespace frontd::http {

void appendFields(std::string& out, const Header& header,
                  std::initializer_list<std::string_view> skip) {
  for (const Header::Field& field : header.fields()) {
    bool skipped = false;
    for (std::string_view name : skip) skipped = skipped || equalFold(field.name, name);
    if (skipped) continue;
    for (const std::string& value : field.values) {
      out += field.name;
      out += ": ";
      size_t start = out.size();
      out += value;
      for (size_t i = start; i < out.size(); ++i) {
        if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
      }
      out += "\r\n";
    }
  }
}

}  // namespace frontd::http
