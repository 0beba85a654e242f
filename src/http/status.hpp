// Status texts.
#pragma once

#include <string_view>

namespace frontd::http {

// The reason phrase of a status code ("Not Found"), or empty text for an unknown code.
std::string_view statusText(int code);

}  // namespace frontd::http
