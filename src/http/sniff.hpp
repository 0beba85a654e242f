// Content sniffing (the WHATWG MIME Sniffing standard, as servers apply it to replies).
#pragma once

#include <span>
#include <string_view>

namespace frontd::http {

// The media type for a body that begins with data (at most the first 512 bytes are looked at):
// "text/html; charset=utf-8", "image/png", ..., "text/plain; charset=utf-8" or
// "application/octet-stream" when nothing more specific matches.
std::string_view detectContentType(std::span<const char> data);

}  // namespace frontd::http
