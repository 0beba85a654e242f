// The drain list of a worker's connections, and the wait for the last connection to close.
#include "server/drain.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "server/workers.hpp"

namespace frontd::server {
namespace {

// Counts the calls to drain, so that a test can tell one call from none or two. It has no
// destructor of its own: leaving the list on destruction is up to the base class.
class Connection final : public Drainable {
 public:
  void drain() override { ++drained; }
  int drained = 0;
};

TEST(DrainList, DrainsItsMembersOnceAndLaterOnesAtOnce) {
  DrainList list;
  Connection kept;
  auto closed = std::make_unique<Connection>();
  auto closedLater = std::make_unique<Connection>();
  list.add(kept);
  list.add(*closed);
  list.add(*closedLater);
  closed.reset();  // leaves the list as it goes
  EXPECT_FALSE(list.draining());
  EXPECT_EQ(kept.drained, 0);

  // One of the three members is already destroyed here. If it were still listed, this would call
  // drain on a dead object.
  list.drainAll();
  EXPECT_TRUE(list.draining());
  EXPECT_EQ(kept.drained, 1);
  EXPECT_EQ(closedLater->drained, 1);
  // A member must also be able to go after the list has drained, while the list itself still
  // exists.
  closedLater.reset();

  Connection late;
  // The list is draining by now, so add calls drain itself. No second drainAll is needed, and the
  // earlier member stays at one call.
  list.add(late);
  EXPECT_EQ(late.drained, 1);
  EXPECT_EQ(kept.drained, 1);
}

// Each ticket stands for one open connection and gives its place back when destroyed. Three are
// admitted on two workers, and two pops leave one open, so the callback must wait for clear().
TEST(ConnectionCounts, TellsWhenTheLastConnectionHasClosed) {
  ConnectionCounts counts(2, true);
  std::vector<ConnectionCounts::Ticket> open;
  open.push_back(counts.admit(0));
  open.push_back(counts.admit(1));
  open.push_back(counts.admit(1));
  EXPECT_EQ(open[0].drainList(), counts.drainList(0));
  EXPECT_EQ(open[1].drainList(), counts.drainList(1));
  EXPECT_EQ(counts.total(), 3u);
  int told = 0;
  counts.whenAllClosed([&] { ++told; });
  open.pop_back();
  open.pop_back();
  EXPECT_EQ(told, 0);
  open.clear();
  EXPECT_EQ(told, 1);
  // Once only, however the counts go on.
  { ConnectionCounts::Ticket again = counts.admit(0); }
  EXPECT_EQ(told, 1);
}

TEST(ConnectionCounts, WithNoneOpenTellsAtOnceAndUndrainableHasNoLists) {
  ConnectionCounts counts(1);
  // The ticket is a temporary that ends with this statement, so the count is back at zero when
  // whenAllClosed is called below.
  EXPECT_EQ(counts.admit(0).drainList(), nullptr);
  EXPECT_EQ(ConnectionCounts::Ticket().drainList(), nullptr);
  int told = 0;
  counts.whenAllClosed([&] { ++told; });
  EXPECT_EQ(told, 1);
}

}  // namespace
}  // namespace frontd::server
