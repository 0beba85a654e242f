// The address cache with a scripted resolution function and a recording sleep.
#include "upstream/resolver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

namespace frontd::upstream {
namespace {

using std::chrono::milliseconds;

// Keeps the order given, which matters because the cache hands out the first address. A text that
// is no address makes make_address throw.
client::Addresses addrs(std::initializer_list<const char*> texts) {
  client::Addresses out;
  for (const char* t : texts) out.push_back(asio::ip::make_address(t));
  return out;
}

// The first address as upstreamClient sees it (empty text on any error): read from the table
// when stored, else asked on an io_context of its own as a worker would.
std::string firstOf(AddressCache& cache, const std::string& name) {
  if (std::optional<std::string> stored = cache.firstStored(name)) return *stored;
  asio::io_context io;
  std::optional<std::string> text;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Result<std::string> got = co_await cache.firstAddress(name);
        text = got ? *got : std::string();
      },
      asio::detached);
  // Returns as soon as the coroutine is done; the 10 seconds only keep a stuck lookup from hanging
  // the test. In that case text is still unset and "<no answer>" sets it apart from the empty text
  // of an error.
  io.run_for(std::chrono::seconds(10));
  return text.value_or("<no answer>");
}

// Answers from a table that the test changes between steps, and records each name asked.
class ScriptedResolution {
 public:
  // A nullopt list makes the lookup of that name fail, just like a name that was never given an
  // answer.
  void answer(const std::string& name, std::optional<client::Addresses> list) {
    std::lock_guard guard(mutex_);
    answers_[name] = std::move(list);
  }
  std::vector<std::string> asked() {
    std::lock_guard guard(mutex_);
    return asked_;
  }
  // The function refers to this object, which must outlive any cache that uses it. It takes the
  // lock because the cache may call it on another thread than the test's.
  AddressCache::ResolveFunction function() {
    return [this](const std::string& name) -> Result<client::Addresses> {
      std::lock_guard guard(mutex_);
      asked_.push_back(name);
      auto it = answers_.find(name);
      if (it == answers_.end() || !it->second) return Error("lookup " + name + ": no such host");
      return *it->second;
    };
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::optional<client::Addresses>> answers_;
  std::vector<std::string> asked_;
};

class AddressCacheTest : public ::testing::Test {
 protected:
  std::string first(const std::string& name) { return firstOf(cache, name); }

  ScriptedResolution dns;
  std::vector<milliseconds> slept;
  // Declared last, as it uses dns and slept, which must be built before it and destroyed after it.
  // The sleep only records, so a refresh pass takes no real time.
  AddressCache cache{milliseconds(30000000), dns.function(),
                     [this](milliseconds d) { slept.push_back(d); }};
};

TEST_F(AddressCacheTest, FirstAskStoresAndLaterAsksNeverResolve) {
  dns.answer("backend", addrs({"2001:db8::7", "192.0.2.7"}));
  EXPECT_EQ(first("backend"), "2001:db8::7");
  // The changed answer must stay unseen: a stored name is not looked up again by later asks.
  dns.answer("backend", addrs({"192.0.2.99"}));
  EXPECT_EQ(first("backend"), "2001:db8::7");
  EXPECT_EQ(dns.asked(), std::vector<std::string>{"backend"});
}

// Each failed ask leads to a new lookup, so a name that starts to resolve is found by the very
// next ask.
TEST_F(AddressCacheTest, FailuresStoreNothingAndAreNotRemembered) {
  EXPECT_EQ(first("down"), "");
  EXPECT_EQ(first("down"), "");
  dns.answer("down", addrs({"192.0.2.1"}));
  EXPECT_EQ(first("down"), "192.0.2.1");
  EXPECT_EQ(dns.asked(), (std::vector<std::string>{"down", "down", "down"}));
}

TEST_F(AddressCacheTest, NamesDifferingInCaseAreSeparateEntries) {
  dns.answer("Backend", addrs({"192.0.2.1"}));
  dns.answer("backend", addrs({"192.0.2.2"}));
  EXPECT_EQ(first("Backend"), "192.0.2.1");
  EXPECT_EQ(first("backend"), "192.0.2.2");
  EXPECT_EQ(dns.asked(), (std::vector<std::string>{"Backend", "backend"}));
}

TEST_F(AddressCacheTest, RefreshPassReplacesListsKeepsOldOnFailureAndPausesAfterEachName) {
  dns.answer("a", addrs({"192.0.2.1"}));
  dns.answer("b", addrs({"192.0.2.2"}));
  EXPECT_EQ(first("a"), "192.0.2.1");
  EXPECT_EQ(first("b"), "192.0.2.2");
  dns.answer("a", addrs({"198.51.100.1", "192.0.2.1"}));
  dns.answer("b", std::nullopt);

  cache.refreshAll();

  EXPECT_EQ(first("a"), "198.51.100.1");
  EXPECT_EQ(first("b"), "192.0.2.2");
  // The last two entries come from the pass; the two asks after it were answered from the table.
  EXPECT_EQ(dns.asked(), (std::vector<std::string>{"a", "b", "a", "b"}));
  // One pause for each name, also after the failed lookup and after the last name.
  EXPECT_EQ(slept, (std::vector<milliseconds>{milliseconds(2000), milliseconds(2000)}));
}

TEST(AddressCache, ConcurrentFirstAsksEachResolveAndTheLastStoreWins) {
  // The first ask to arrive resolves slowly: it answers only once the second ask has resolved
  // and stored, which it can because no lock is held while resolving.
  std::atomic<int> calls = 0;
  // Set when the first of the two asks finishes, which releases the slow lookup. It may be set
  // only once, hence the test for a size of 1 below.
  std::promise<void> secondStored;
  std::shared_future<void> secondDone = secondStored.get_future().share();
  AddressCache cache(milliseconds(30000000), [&](const std::string&) -> Result<client::Addresses> {
    // The counter is atomic because the two lookups overlap: the first blocks here while the
    // second must still be able to run.
    if (calls++ == 0) {
      secondDone.wait_for(std::chrono::seconds(10));
      return addrs({"192.0.2.1"});
    }
    return addrs({"192.0.2.2"});
  });
  asio::io_context io;
  std::vector<std::string> finished;
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto list = co_await cache.resolveName("backend");
          finished.push_back(list ? ipText(list->front()) : list.error().text());
          if (finished.size() == 1) secondStored.set_value();
        },
        asio::detached);
  }
  io.run_for(std::chrono::seconds(10));
  // In order of completion: the second lookup's answer comes first, then the one that waited for
  // it.
  EXPECT_EQ(finished, (std::vector<std::string>{"192.0.2.2", "192.0.2.1"}));

  // The slow lookup stored last and replaced 192.0.2.2. This read comes from the table, so the
  // count of calls stays at 2.
  EXPECT_EQ(firstOf(cache, "backend"), "192.0.2.1");
  EXPECT_EQ(calls, 2);
}

TEST(AddressCache, SystemResolutionOfLiteralsAndInvalidNames) {
  std::atomic<int> calls = 0;
  AddressCache cache(milliseconds(30000000), [&](const std::string& name) {
    ++calls;
    return client::lookupHost(name);
  });
  struct Row {
    const char* name;
    const char* first;  // empty when nothing resolves
    // 1 when the first ask stored a result, 2 when it failed and the second had to look the name
    // up again.
    int callsAfterTwoAsks;
  };
  const std::vector<Row> rows = {
      {"127.0.0.1", "127.0.0.1", 1},  // resolves to itself and is stored
      {"[::1]", "", 2},               // no valid host name: fails, nothing stored
      {"", "", 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    calls = 0;
    for (int ask = 0; ask < 2; ++ask) EXPECT_EQ(firstOf(cache, row.name), row.first);
    EXPECT_EQ(calls, row.callsAfterTwoAsks);
  }
}

// Besides lower case and shortened zeros, an IPv4-mapped address is written as plain IPv4 and the
// scope of "fe80::1%1" is dropped. Of two equally long runs of zeros the first is shortened,
// giving "2001:db8::1:0:0:1".
TEST(IpText, WritesTheFormsOfRfc5952) {
  struct Row {
    asio::ip::address address;
    const char* text;
  };
  const std::vector<Row> rows = {
      {asio::ip::make_address("192.0.2.1"), "192.0.2.1"},
      {asio::ip::make_address("::ffff:192.0.2.1"), "192.0.2.1"},
      {asio::ip::make_address("2001:DB8:0:0:1:0:0:1"), "2001:db8::1:0:0:1"},
      {asio::ip::make_address("2001:db8:0:0:0:0:2:1"), "2001:db8::2:1"},
      {asio::ip::make_address("fe80::1%1"), "fe80::1"},
      {asio::ip::make_address("::1"), "::1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(ipText(row.address), row.text);
  }
}

}  // namespace
}  // namespace frontd::upstream
