// The connections of one worker that an orderly stop asks to finish.
#include "server/drain.hpp"

namespace frontd::server {

Drainable::~Drainable() {
  if (!link_) return;
  *link_ = next_;
  if (next_) next_->link_ = link_;
}

void DrainList::add(Drainable& connection) {
  connection.link_ = &head_;
  connection.next_ = head_;
  if (head_) head_->link_ = &connection.next_;
  head_ = &connection;
  if (draining_) connection.drain();
}

void DrainList::drainAll() {
  draining_ = true;
  for (Drainable* c = head_; c != nullptr;) {
    Drainable* next = c->next_;
    c->drain();
    c = next;
  }
}

}  // namespace frontd::server
