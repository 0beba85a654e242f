// NewConfig: the command line, then the YAML file over it.
#include "config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "config_decode.hpp"
#include <options/flag_set.hpp>

namespace frontd {

namespace {

// The usage text of -f spells the credential key "basicAuth"; the decoder accepts it in any
// letter case for that reason.
constexpr char kFileUsage[] = R"(file of {domain:{"":{"": {to:"", basicAuth:""}}}})";

// The whole content of the file at path, or "open PATH: REASON" / "read PATH: REASON".
Result<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error("open " + path + ": " + systemErrorText(errno));
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error error("read " + path + ": " + systemErrorText(errno));
      ::close(fd);
      return error;
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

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
  Result<std::string> content = readWholeFile(f);
  if (!content) return content.error();
  if (Result<void> decoded = decodeConfigYAML(*content, c); !decoded) return decoded.error();
  if (c.Domains.empty()) return Error("no domains configured");
  return c;
}

}  // namespace frontd
