// The connections of one worker that an orderly stop asks to finish.
#pragma once

namespace frontd::server {

class DrainList;

// A connection that can be asked to finish because serving is ending. Joins a worker's
// DrainList with DrainList::add and leaves it when destroyed.
class Drainable {
 public:
  Drainable() = default;
  Drainable(const Drainable&) = delete;
  Drainable& operator=(const Drainable&) = delete;

  // Called on the connection's worker once draining has begun (at once for a connection
  // added after that): finish what is in progress and take nothing new. Must not destroy the
  // connection within the call.
  virtual void drain() = 0;

 protected:
  ~Drainable();

 private:
  friend class DrainList;
  // What points at this connection while it is in a list: the list's head or the previous
  // connection's next_; null when in none. Two pointers a connection, not three.
  Drainable** link_ = nullptr;
  Drainable* next_ = nullptr;
};

// One worker's drainable connections, linked through the connections themselves, so joining
// and leaving allocate nothing. Used only on the worker's thread; it outlives them (the
// worker's event loop, and with it every connection, goes first).
class DrainList {
 public:
  DrainList() = default;
  DrainList(const DrainList&) = delete;
  DrainList& operator=(const DrainList&) = delete;

  bool draining() const { return draining_; }
  // Adds connection, which must be in no list; drains it at once when draining has begun.
  void add(Drainable& connection);
  // Begins draining: every connection in the list is drained, and so is every one added later.
  void drainAll();

 private:
  Drainable* head_ = nullptr;
  bool draining_ = false;
};

}  // namespace frontd::server
