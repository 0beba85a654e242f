// The process-wide address cache of back-end host names, refreshed in the background.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "base/error.hpp"
#include "client/lookup.hpp"

namespace frontd::upstream {

// Host names, exactly as asked (no case folding, no port), to the addresses the operating
// system gave for them, in its order. Entries are added or replaced whole and never removed.
// Every operation may be called from any thread; the lock is held only to read one entry, to
// copy the names, or to store one list, never while resolving or sleeping.
class AddressCache {
 public:
  // Blocking resolution of one name; runs on the lookup pool or the refresh thread.
  using ResolveFunction = std::function<Result<client::Addresses>(const std::string& name)>;
  using SleepFunction = std::function<void(std::chrono::milliseconds)>;

  // The pause after each name of a refresh pass.
  static constexpr std::chrono::milliseconds kPauseAfterName{2000};

  explicit AddressCache(std::chrono::milliseconds refreshPeriod,
                        ResolveFunction resolve = client::lookupHost,
                        SleepFunction sleep = sleepFor);

  // The stored list for name, however old; else what resolveName gives.
  asio::awaitable<Result<client::Addresses>> addresses(const std::string& name);
  // The first of addresses(name) as ipText; empty text when the list is empty.
  asio::awaitable<Result<std::string>> firstAddress(const std::string& name);
  // The same for a stored name, without waiting and without a coroutine frame; nothing when
  // the name is not stored.
  std::optional<std::string> firstStored(const std::string& name) const;
  // Resolves name now on the lookup pool, stores the list on success and gives it; on failure
  // the table is left alone. Not bound to any request: once started, the resolution and its
  // store run to their end even if the caller goes away. Resumes on the caller's executor.
  asio::awaitable<Result<client::Addresses>> resolveName(const std::string& name);
  // One refresh pass: each name stored when the pass began, one after the other, each
  // followed by a pause of kPauseAfterName; a name that fails keeps its list. Blocks.
  void refreshAll();
  // Starts the refresh task on a thread of its own: forever, sleep the refresh period, then
  // refreshAll. The cache must then live for the rest of the process.
  void startRefresh();

 private:
  static void sleepFor(std::chrono::milliseconds duration);
  // Resolves and stores on the calling thread.
  Result<client::Addresses> resolveAndStore(const std::string& name);

  const std::chrono::milliseconds refreshPeriod_;
  const ResolveFunction resolve_;
  const SleepFunction sleep_;
  mutable std::shared_mutex lock_;
  std::map<std::string, client::Addresses> table_;
};

// An address as text: IPv4 in dotted decimal (also when held IPv4-mapped), IPv6 in the form
// of RFC 5952, without brackets and without zone.
std::string ipText(const asio::ip::address& address);

// The one cache of the process, with a refresh period of 30,000 s; null until initResolver.
extern AddressCache* resolver;

// Creates resolver and starts its refresh task. Called once at start-up.
void initResolver();

}  // namespace frontd::upstream
