// A request's cancellation.
#include "http/cancellation.hpp"

#include <utility>

namespace frontd::http {

void Cancellation::fire() {
  if (fired_) return;
  // Set before any observer runs: a nested fire() then returns at once, and an onFire() from an
  // observer runs its function directly.
  fired_ = true;
  // An observer may drop its own or another subscription while running: take the list first.
  auto observers = std::move(observers_);
  // A moved-from list has unspecified contents.
  observers_.clear();
  for (auto& fn : observers) {
    if (fn) fn();
  }
}

Cancellation::Subscription Cancellation::onFire(std::function<void()> fn) {
  if (fired_) {
    fn();
    return Subscription();
  }
  observers_.push_back(std::move(fn));
  // List iterators stay valid while other observers come and go.
  return Subscription(this, std::prev(observers_.end()));
}

// Clearing the other's owner leaves one subscription to erase the entry.
Cancellation::Subscription::Subscription(Subscription&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), it_(other.it_) {}

Cancellation::Subscription& Cancellation::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    owner_ = std::exchange(other.owner_, nullptr);
    it_ = other.it_;
  }
  return *this;
}

void Cancellation::Subscription::reset() {
  // After fire() the entry is no longer in observers_, so there is nothing to erase.
  if (owner_ && !owner_->fired_) owner_->observers_.erase(it_);
  owner_ = nullptr;
}

}  // namespace frontd::http
