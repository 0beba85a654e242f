// The command-line option parser: words from the input (split at NUL bytes) against the
// options frontd declares; every outcome is a value, and integer words agree with parseInt64.
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "options/flag_set.hpp"
#include "options/parse_int.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> words;
  for (size_t start = 0; start <= text.size();) {
    size_t end = std::min(text.find('\0', start), text.size());
    words.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }

  std::ostringstream output;
  frontd::options::FlagSet flags("frontd", output);
  std::string file, crt, key;
  int64_t port = 0;
  flags.stringOption(file, "f", "", "configuration file");
  flags.stringOption(crt, "crt", "", "certificate chain");
  flags.stringOption(key, "key", "", "private key");
  flags.int64Option(port, "p", 8080, "port");
  auto parsed = flags.parse(words);
  if (parsed) (void)flags.remaining();
  (void)flags.usage();

  // "-p WORD" sets the port exactly when parseInt64 reads WORD.
  for (const std::string& word : words) {
    frontd::options::FlagSet one("frontd", output);
    int64_t value = 0;
    one.int64Option(value, "p", 8080, "port");
    const std::vector<std::string> args = {"-p", word};
    const bool ok = one.parse(args).ok();
    const frontd::options::ParsedInt want = frontd::options::parseInt64(word);
    const bool wantOk = want.outcome == frontd::options::IntSyntax::Ok;
    if (ok != wantOk || (ok && value != want.value)) {
      frontd::fuzz::fail("-p and parseInt64 disagree",
                         word + ": -p " + (ok ? std::to_string(value) : "refused") +
                             ", parseInt64 " + (wantOk ? std::to_string(want.value) : "refuses"));
    }
  }
  return 0;
}
