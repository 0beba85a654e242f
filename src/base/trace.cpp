// Call traces through glibc's backtrace(3); names come from the dynamic symbol table (-rdynamic).
#include "base/trace.hpp"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace frontd {

namespace {

// "binary(mangled+0x1f) [0x...]" with the mangled name demangled where possible.
std::string describeFrame(const char* symbol) {
  std::string line = symbol;
  size_t open = line.find('(');
  // Searching from the parenthesis keeps a plus in the path, as in "/opt/c++/app(f+0x1f)", from
  // being taken for the offset.
  size_t plus = line.find('+', open == std::string::npos ? 0 : open);
  // A frame without a name, "app(+0x1f)", has the plus right after the parenthesis and stays as it
  // is.
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return line;
  std::string mangled = line.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
  if (status != 0 || !name) return line;
  return line.substr(0, open + 1) + name.get() + line.substr(plus);
}

}  // namespace

std::string callTrace(size_t maxBytes, int skipFrames) {
  void* frames[64];
  int count = backtrace(frames, 64);
  // One malloc'd block holds the array and its strings, so freeing the pointer frees them all.
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, count),
                                                       &std::free);
  std::string out;
  if (!symbols) return out;
  for (int i = skipFrames; i < count; ++i) {
    std::string line = "\t" + describeFrame(symbols.get()[i]) + "\n";
    // Only whole lines go in: the first that would pass maxBytes ends the trace.
    if (out.size() + line.size() > maxBytes) break;
    out += line;
  }
  return out;
}

}  // namespace frontd
