// The back-end URLs of a worker's recent requests, parsed once.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "url/url.hpp"

namespace frontd::upstream {

// Every request to an endpoint names its back-end by the same text, and parsing it anew took
// about 4 % of a proxied GET's instructions. Keeps the last kKept distinct texts that parsed,
// the oldest replaced first; texts of a configuration since replaced simply age out. Not
// shared between threads: each worker has its own (see forward).
class ParsedTargets {
 public:
  static constexpr size_t kKept = 8;

  // The URL that `to` parsed to, or null when it is not kept. Shared, not copied: a request
  // holds it while it waits, whatever the worker's other requests keep meanwhile.
  std::shared_ptr<const url::URL> find(std::string_view to) const;
  // Keeps what `to` parsed to, and gives it.
  std::shared_ptr<const url::URL> keep(std::string_view to, url::URL parsed);

 private:
  std::array<std::pair<std::string, std::shared_ptr<const url::URL>>, kKept> entries_;
  size_t used_ = 0;
  size_t next_ = 0;  // the entry that the next keep() replaces once all are used
};

}  // namespace frontd::upstream
