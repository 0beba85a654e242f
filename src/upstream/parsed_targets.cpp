// The back-end URLs of a worker's recent requests.
#include "upstream/parsed_targets.hpp"

namespace frontd::upstream {

std::shared_ptr<const url::URL> ParsedTargets::find(std::string_view to) const {
  for (size_t i = 0; i < used_; ++i) {
    if (entries_[i].first == to) return entries_[i].second;
  }
  return nullptr;
}

std::shared_ptr<const url::URL> ParsedTargets::keep(std::string_view to, url::URL parsed) {
  // Slots 0 to 7 fill in order; the ninth text then replaces slot 0, the tenth slot 1, wrapping
  // after 7.
  size_t slot = used_ < kKept ? used_++ : std::exchange(next_, (next_ + 1) % kKept);
  entries_[slot].first.assign(to);
  // Replaces the pointer, not the URL, so requests holding the old one keep it.
  entries_[slot].second = std::make_shared<const url::URL>(std::move(parsed));
  return entries_[slot].second;
}

}  // namespace frontd::upstream
