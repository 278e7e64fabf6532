#include "app/backend/http_client_cache.h"

#include <map>

#include "base/sync.h"

namespace rorer_edazuri::http_client_cache {

namespace {

// Whole seconds and the nanoseconds below one second: 2 s and 2000 ms are one key.
using TimeoutKey = std::pair<std::uint64_t, std::uint32_t>;

TimeoutKey key_of(std::chrono::nanoseconds timeout) {
  auto total = timeout.count() < 0 ? 0 : static_cast<std::uint64_t>(timeout.count());
  return {total / 1'000'000'000u, static_cast<std::uint32_t>(total % 1'000'000'000u)};
}

base::Mutex<std::map<TimeoutKey, base::HttpClient>>& cache() {
  static auto* clients = new base::Mutex<std::map<TimeoutKey, base::HttpClient>>();
  return *clients;
}

}  // namespace

base::Result<base::HttpClient> http_client_for_timeout(std::chrono::nanoseconds timeout) {
  const TimeoutKey key = key_of(timeout);
  {
    auto clients = cache().lock();
    if (!clients.was_poisoned()) {
      if (auto it = clients->find(key); it != clients->end()) return it->second;
    }
  }
  // Built outside the lock: two callers that miss together both build, the first to store wins.
  base::HttpClientOptions options;
  options.timeout = timeout;
  auto built = base::HttpClient::build(options);
  if (!built) return built;
  auto clients = cache().lock();
  if (!clients.was_poisoned() && clients->size() < kMaxCachedHttpClients && !clients->contains(key)) {
    clients->emplace(key, *built);
  }
  return built;
}

std::size_t cached_http_client_count() { return cache().lock()->size(); }

}  // namespace rorer_edazuri::http_client_cache
