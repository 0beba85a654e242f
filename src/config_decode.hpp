// Decoding the YAML configuration file onto a Config.
#pragma once

#include <string_view>

#include "config.hpp"
#include <base/error.hpp>

namespace frontd {

// Decodes the first YAML document of document onto config, which the options have filled:
// keys present replace those values and keys absent keep them; unknown keys are ignored at
// every level; an empty or null value clears its field. Keys are the field names in lower case,
// matched exactly, except the endpoint key basicauth, matched in any letter case. An empty
// document, or one of comments only, changes nothing. Errors: the "yaml: ..." texts of
// yaml::parseDocument, and "yaml: unmarshal errors:..." naming every value of the wrong type
// (config then holds what was decoded so far).
Result<void> decodeConfigYAML(std::string_view document, Config& config);

}  // namespace frontd
