// NewConfig: the command line, then the YAML file over it.
#include "config.hpp"

#include <cstddef>
#include <string>

#include "config_decode.hpp"
#include <base/file.hpp>
#include <options/flag_set.hpp>

namespace frontd {

namespace {

// The usage text of -f spells the credential key "basicAuth"; the decoder accepts it in any
// letter case for that reason.
constexpr char kFileUsage[] = R"(file of {domain:{"":{"": {to:"", basicAuth:""}}}})";

// Far above any real routing table; an endless file (-f /dev/zero) fails at this size instead
// of taking all memory.
constexpr size_t kMaxConfigFileBytes = 16 << 20;

}  // namespace

Result<Config> NewConfig(std::span<const std::string> args) {
  Config c;
  options::FlagSet fs(args.empty() ? std::string() : args.front());
  fs.stringOption(c.Cert.CRT, "crt", "", "path to .crt");
  fs.stringOption(c.Cert.Key, "key", "", "path to .key");
  fs.int64Option(c.Port, "p", 56112, "port to listen on");
  std::string f;
  fs.stringOption(f, "f", "/dev/null", kFileUsage);

  if (Result<void> parsed = fs.parse(args.empty() ? args : args.subspan(1)); !parsed) {
    return parsed.error();
  }
  Result<std::string> content = readFile(f, kMaxConfigFileBytes);
  if (!content) return content.error();
  if (Result<void> decoded = decodeConfigYAML(*content, c); !decoded) return decoded.error();
  if (c.Domains.empty()) return Error("no domains configured");
  return c;
}

}  // namespace frontd
