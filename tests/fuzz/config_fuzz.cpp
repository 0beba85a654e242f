// The configuration file: YAML text into the node tree, and decoded onto a Config that the
// options have filled. Any text ends in a Config or an error, within bounded time and memory.
#include <cstdint>
#include <string_view>

#include "config_decode.hpp"
#include "yaml/document.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)frontd::yaml::parseDocument(text);
  frontd::Config config;
  config.Cert = {"a.pem", "a.key"};
  config.Port = 9000;
  (void)frontd::decodeConfigYAML(text, config);
  return 0;
}
