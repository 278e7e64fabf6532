/*
 * Remembers for a limited time which files were dropped, keyed by canonical path with the time
 * each entry runs out. record_drop adds entries and was_dropped_recently looks them up; both purge
 * old entries first, under the same mutex.
 */
#include "app/native/native_intake.h"


namespace rorer_edazuri {

namespace native_intents {

namespace {
void drop_expired(IntakeData& data, std::uint64_t now_ms) {
  for (auto it = data.dropped.begin(); it != data.dropped.end();) {
    // An entry ending exactly at now_ms is already over; erase hands back the next valid iterator.
    it = it->second <= now_ms ? data.dropped.erase(it) : std::next(it);
  }
}
}  // namespace

void record_drop(NativeIntakeState& state, const std::vector<std::string>& paths, std::uint64_t now_ms) {
  auto guard = state.data.lock();
  if (guard.was_poisoned()) return;
  drop_expired(*guard, now_ms);
  const std::uint64_t expiry = now_ms + kDropLifetimeMs;
  for (const auto& path : paths) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(path, ec);
    if (ec) continue;  // gone or unreadable by now: nothing to vouch for
    guard->dropped[canonical] = expiry;
  }
}

bool was_dropped_recently(NativeIntakeState& state, const std::filesystem::path& path, std::uint64_t now_ms) {
  auto guard = state.data.lock();
  if (guard.was_poisoned()) return false;
  drop_expired(*guard, now_ms);
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  // A path that cannot be resolved counts as not dropped.
  if (ec) return false;
  return guard->dropped.count(canonical) > 0;
}

}  // namespace native_intents
}  // namespace rorer_edazuri
