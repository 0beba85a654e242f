// The process-wide address cache.
#include "upstream/resolver.hpp"

#include <charconv>
#include <mutex>
#include <thread>
#include <vector>

namespace frontd::upstream {

AddressCache* resolver = nullptr;

namespace {

// 8 h 20 min.
constexpr std::chrono::seconds kRefreshPeriod{30000};

// Dotted decimal, as inet_ntop writes it, without its trip through sprintf: every request
// forwarded by name asks for one.
std::string v4Text(const asio::ip::address_v4& address) {
  char text[16];
  char* end = text;
  for (unsigned char octet : address.to_bytes()) {
    if (end != text) *end++ = '.';
    end = std::to_chars(end, text + sizeof text, static_cast<unsigned>(octet)).ptr;
  }
  return std::string(text, end);
}

}  // namespace

AddressCache::AddressCache(std::chrono::milliseconds refreshPeriod, ResolveFunction resolve,
                           SleepFunction sleep)
    : refreshPeriod_(refreshPeriod), resolve_(std::move(resolve)), sleep_(std::move(sleep)) {}

void AddressCache::sleepFor(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

namespace {
std::string firstText(const client::Addresses& list) {
  return list.empty() ? std::string() : ipText(list.front());
}
}  // namespace

asio::awaitable<Result<client::Addresses>> AddressCache::addresses(const std::string& name) {
  {
    std::shared_lock reading(lock_);
    auto it = table_.find(name);
    // Stored lists are never changed, only replaced: the copy stays true to what was stored.
    if (it != table_.end()) co_return client::Addresses(it->second);
  }
  co_return co_await resolveName(name);
}

std::optional<std::string> AddressCache::firstStored(const std::string& name) const {
  std::shared_lock reading(lock_);
  auto it = table_.find(name);
  if (it == table_.end()) return std::nullopt;
  return firstText(it->second);
}

asio::awaitable<Result<std::string>> AddressCache::firstAddress(const std::string& name) {
  if (std::optional<std::string> first = firstStored(name)) co_return std::move(*first);
  auto resolved = co_await resolveName(name);
  if (!resolved) co_return resolved.error();
  co_return firstText(*resolved);
}

asio::awaitable<Result<client::Addresses>> AddressCache::resolveName(const std::string& name) {
  // Named, not a temporary in the co_await expression: g++ 12 destroys those twice.
  std::function<Result<client::Addresses>()> job = [this, name] { return resolveAndStore(name); };
  co_return co_await client::runOnLookupPool(std::move(job), nullptr);
}

Result<client::Addresses> AddressCache::resolveAndStore(const std::string& name) {
  Result<client::Addresses> list = resolve_(name);
  if (list) {
    std::unique_lock writing(lock_);
    table_[name] = *list;
  }
  return list;
}

void AddressCache::refreshAll() {
  std::vector<std::string> names;
  {
    std::shared_lock reading(lock_);
    for (const auto& entry : table_) names.push_back(entry.first);
  }
  for (const std::string& name : names) {
    // A failure keeps the old list: a back-end that vanished from DNS stays reachable.
    (void)resolveAndStore(name);
    sleep_(kPauseAfterName);
  }
}

void AddressCache::startRefresh() {
  std::thread([this] {
    for (;;) {
      sleep_(refreshPeriod_);
      refreshAll();
    }
  }).detach();
}

std::string ipText(const asio::ip::address& address) {
  if (address.is_v4()) return v4Text(address.to_v4());
  asio::ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) return v4Text(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  return asio::ip::address_v6(v6.to_bytes()).to_string();
}

void initResolver() {
  resolver = new AddressCache(kRefreshPeriod);
  resolver->startRefresh();
}

}  // namespace frontd::upstream
