// HTTP/1.x header blocks at the wire.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "http/header.hpp"

namespace frontd::http {

// Appends "Name: value\r\n" for every value of every field in table order, leaving out the
// names in skip (any letter case). Line breaks inside a value are written as blanks, so no
// value can end the header block early (response splitting).
void appendFields(std::string& out, const Header& header,
                  std::initializer_list<std::string_view> skip = {});

}  // namespace frontd::http
