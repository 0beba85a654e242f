// The connections of one worker that an orderly stop asks to finish.
#include "server/drain.hpp"

namespace frontd::server {

Drainable::~Drainable() {
  if (list_) list_->remove(*this);
}

void DrainList::add(Drainable& connection) {
  connection.list_ = this;
  connection.prev_ = nullptr;
  connection.next_ = head_;
  if (head_) head_->prev_ = &connection;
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

void DrainList::remove(Drainable& connection) {
  if (connection.prev_) {
    connection.prev_->next_ = connection.next_;
  } else {
    head_ = connection.next_;
  }
  if (connection.next_) connection.next_->prev_ = connection.prev_;
  connection.list_ = nullptr;
}

}  // namespace frontd::server
