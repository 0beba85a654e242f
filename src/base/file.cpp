// Reading whole files.
#include "base/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace frontd {

namespace {

// Closes the descriptor on every way out.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile() { ::close(fd_); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<std::string> readFile(const std::string& path, size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error("open " + path + ": " + systemErrorText(errno));
  OpenFile file(fd);
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(file.fd(), buf, sizeof buf);
    // A signal that interrupts the read before any data came is no failure of the file, so the
    // read is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error("read " + path + ": " + systemErrorText(errno));
    if (n == 0) return content;
    // Subtracting cannot wrap, since content never grows past maxBytes, while a sum could overflow
    // for a huge limit. With a limit of 100 and 60 bytes held, a read of 40 fits and one of 41
    // fails.
    if (static_cast<size_t>(n) > maxBytes - content.size()) {
      return Error("read " + path + ": file larger than " + std::to_string(maxBytes) + " bytes");
    }
    content.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace frontd
