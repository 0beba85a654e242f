// Content sniffing: scaffold until the signature tables land.
#include "http/sniff.hpp"

namespace frontd::http {

std::string_view detectContentType(std::span<const char>) { return "application/octet-stream"; }

}  // namespace frontd::http
