// HTTP/1.x header blocks at the wire.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "http/header.hpp"

namespace frontd::http {

// Appends one "Name: value\r\n" line. Line breaks inside the value are written as blanks, so
// no value can end the header block early (response splitting).
void appendField(std::string& out, std::string_view name, std::string_view value);

// Appends every value of every field as appendField writes it, in table order, leaving out
// the names in skip (any letter case).
void appendFields(std::string& out, const Header& header,
                  std::initializer_list<std::string_view> skip = {});

}  // namespace frontd::http
