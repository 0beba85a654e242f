// Decoding the YAML configuration file onto a Config.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "config.hpp"

namespace frontd {

// Decodes the first YAML document of document onto config: keys present replace the values that
// the options gave, keys absent keep them, unknown keys are ignored. Errors are "yaml: ..." texts.
Result<void> decodeConfigYAML(std::string_view document, Config& config);

}  // namespace frontd
