/*
 * Takes the user lock, then derives and takes the path lock if a custom studio home is recorded,
 * and collects both in one guard. The path lock's name is a hash of the normalised home text, so
 * different spellings of one directory should reach the same name. A failure at either step
 * becomes an error text, and whatever the guard already holds is released on return.
 */
#include "app/backend/runtime_lock.h"

#include <filesystem>

#include <fmt/format.h>

#include "app/backend/desktop_backend_owner.h"
#include "app/studio_home/studio_home.h"
#include "base/crypto.h"
#include "base/text.h"
#include "platform/known_folders.h"
#include "platform/runtime_dir.h"

namespace rorer_edazuri::process {

namespace fs = std::filesystem;

std::string sid_text(std::uint8_t revision, std::span<const std::uint8_t, 6> authority,
                     std::span<const std::uint32_t> sub_authorities) {
  std::uint64_t value = 0;
  // The six bytes are read most significant first: 0,0,0,0,0,5 gives 5, so revision 1 with
  // sub-authorities 32 and 544 prints "S-1-5-32-544".
  for (std::uint8_t b : authority) value = (value << 8) | b;
  std::string text = fmt::format("S-{}-{}", revision, value);
  for (std::uint32_t sub : sub_authorities) text += fmt::format("-{}", sub);
  return text;
}

std::string normalized_studio_home_text(std::string_view path) {
  std::string text = base::utf8_lossy(path);
  if (text.size() >= 8 && text.compare(0, 8, "\\\\?\\UNC\\") == 0) {
    text = "\\\\" + text.substr(8);
  } else if (text.size() >= 4 && text.compare(0, 4, "\\\\?\\") == 0) {
    text = text.substr(4);
  }
  while (!text.empty() && (text.back() == '\\' || text.back() == '/')) text.pop_back();
  // The loop above also strips the separator of a drive root: "C:\" shrinks to "C:", which names
  // the current directory on that drive, and is restored here.
  if (text.size() == 2 && text[1] == ':') text += '\\';
  return text;
}

std::string path_mutex_name(std::string_view normalized_home) {
  return std::string(kPathMutexPrefix) + desktop_backend_owner::hex_lower(base::sha256(normalized_home));
}

base::Error named_mutex_refusal(const platform::NamedLock::Attempt& attempt) {
  if (attempt.outcome == platform::NamedLock::Outcome::Busy) return base::err(std::string(kRuntimeLockBusy));
  // A lock that exists but cannot be taken is a failed wait, not a failed creation.
  if (attempt.failed_step == platform::NamedLock::Attempt::Step::lock) {
    return base::err("Could not acquire the BRIX Bot runtime lock: " + attempt.error);
  }
  return base::err("Could not create the BRIX Bot runtime lock: " + attempt.error);
}

base::Result<platform::NamedLock> acquire_named_mutex(std::string_view name) {
  auto attempt = platform::NamedLock::try_acquire(name);
  if (attempt.outcome == platform::NamedLock::Outcome::Held) return std::move(*attempt.lock);
  return named_mutex_refusal(attempt);
}

base::Result<RuntimeLockGuard> acquire_runtime_lock() {
  RuntimeLockGuard guard;
  auto user = acquire_named_mutex(std::string(kUserMutexPrefix) + platform::user_identity());
  if (!user) return std::move(user).take_error();
  guard.locks_.push_back(std::move(*user));

  auto profile = platform::profile_dir();
  // Having no profile directory or no custom home is not an error; the user lock alone is then the
  // complete runtime lock.
  if (!profile) return guard;
  auto custom = studio_home::read_custom_studio_home(*profile);
  if (!custom) return guard;
  std::error_code ec;
  fs::path resolved = fs::canonical(*custom, ec);
  // canonical needs an existing path, so a home that cannot be resolved is locked under its
  // recorded text.
  std::string home_text = normalized_studio_home_text(ec ? custom->string() : resolved.string());
  auto path_lock = acquire_named_mutex(path_mutex_name(home_text));
  if (!path_lock) return std::move(path_lock).take_error();  // the guard drops the user lock first
  guard.locks_.push_back(std::move(*path_lock));
  return guard;
}

}  // namespace rorer_edazuri::process
