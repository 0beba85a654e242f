// The HTTP/2 server side: the bytes a client sends after the connection magic (its SETTINGS,
// then any frames), into the server's HTTP/2 connection with a trivial handler. The first byte
// chooses how reads cut the input.
#include <cstdint>

#include "fuzz_support.hpp"
#include "h2_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  frontd::fuzz::Input input(data, size);
  const size_t piece = frontd::fuzz::pieceSize(input.byte());
  frontd::fuzz::serveH2(std::string(input.rest()), piece);
  return 0;
}
