#pragma once
// The runtime lock: held while the managed environment is used or changed (backend start, secret
// provisioning, updates, probes, start-up recovery). Two named locks, always tried and never
// waited for: one per user, and one per custom studio home (so users who share a custom studio
// home exclude each other). Finding either busy means an installation is at work.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/named_lock.h"

namespace rorer_edazuri::process {

inline constexpr std::string_view kUserMutexPrefix = "Global\\VozevStudioManagedEnvironment-";
inline constexpr std::string_view kPathMutexPrefix = "Global\\VozevStudioManagedEnvironmentPath-";
inline constexpr std::string_view kRuntimeLockBusy =
    "BRIX Bot installation is modifying the managed environment. Wait for it to finish, then start the backend "
    "again.";

// The held lock: the user lock first, then the path lock when one applies. Released in that order
// when dropped.
class RuntimeLockGuard {
 public:
  RuntimeLockGuard() = default;
  RuntimeLockGuard(RuntimeLockGuard&&) noexcept = default;
  RuntimeLockGuard& operator=(RuntimeLockGuard&&) noexcept = default;
  RuntimeLockGuard(const RuntimeLockGuard&) = delete;
  RuntimeLockGuard& operator=(const RuntimeLockGuard&) = delete;
  ~RuntimeLockGuard() { release(); }

  std::size_t handle_count() const { return locks_.size(); }
  const std::vector<platform::NamedLock>& locks() const { return locks_; }
  void release() {
    while (!locks_.empty()) locks_.erase(locks_.begin());
  }

 private:
  friend base::Result<RuntimeLockGuard> acquire_runtime_lock();
  std::vector<platform::NamedLock> locks_;
};

base::Result<RuntimeLockGuard> acquire_runtime_lock();
inline void release_runtime_lock(RuntimeLockGuard guard) { guard.release(); }

// Takes one named lock without waiting, with the lock's texts.
base::Result<platform::NamedLock> acquire_named_mutex(std::string_view name);
// The sentence for a named mutex that was not taken: busy, not created, or not acquired.
base::Error named_mutex_refusal(const platform::NamedLock::Attempt& attempt);

// The text of a SID as the lock names it: the identifier authority always in decimal.
std::string sid_text(std::uint8_t revision, std::span<const std::uint8_t, 6> authority,
                     std::span<const std::uint32_t> sub_authorities);

// The normalised studio-home text that the path lock's digest is taken over (resolved path,
// verbatim prefixes removed, trailing separators removed, a bare drive keeps its backslash).
std::string normalized_studio_home_text(std::string_view resolved_or_recorded);
std::string path_mutex_name(std::string_view normalized_home);

}  // namespace rorer_edazuri::process
