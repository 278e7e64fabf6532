#pragma once
// Path grants behind "path_" tokens and the intents that offer them to the front end, the record of
// files dropped on the main window, and showing or opening a path for the user.
//
// A token lives 15 minutes and may be used any number of times for the operations its grant
// allows; every use looks the grant up, runs the check that admitted it again, and only then does
// the work, so a path that changed meanwhile is refused. Expired grants are purged lazily, by
// lookups and drains. Times are Unix milliseconds, passed in by the caller.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/native/native_intake_state.h"
#include "app/native/native_path_policy.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time_limit.h"
#include "host/services.h"

namespace rorer_edazuri::native_intents {

inline constexpr std::uint64_t kTokenLifetimeMs = 900'000;
inline constexpr std::uint64_t kDropLifetimeMs = 120'000;
// How long a registration waits for drops that are still being recorded.
inline base::TimeLimit kPendingDropWait{"pending drop wait", std::chrono::seconds(2)};

inline constexpr std::string_view kPoisonText = "poisoned lock: another task failed inside";
inline constexpr std::string_view kUnavailableText = "Native path token is unavailable or expired.";
inline constexpr std::string_view kNotAllowedText = "Native path token does not allow this operation.";
inline constexpr std::string_view kChangedText = "Native path changed after it was selected.";

// Removes every grant and intent whose expiry is at or before `now_ms`; the caller holds the lock.
void purge_expired(IntakeData& data, std::uint64_t now_ms);

// Registers the inspected path behind a fresh token good for 15 minutes; answers a copy.
base::Result<NativePathGrant> issue_path_token(NativeIntakeState& state, const InspectedNativePath& inspected,
                                               NativeSourceKind source, NativeIntakeCheck check, std::uint64_t now_ms);
// issue_path_token, wrapped as an intent for the caller (not queued).
base::Result<NativeIntent> issue_intent(NativeIntakeState& state, const InspectedNativePath& inspected,
                                        NativeSourceKind source, NativeIntakeCheck check, std::uint64_t now_ms);
// A copy of the live grant of `token` that allows `operation`.
base::Result<NativePathGrant> lookup_path_grant(NativeIntakeState& state, std::string_view token,
                                                NativePathOperation operation, std::uint64_t now_ms);
// Runs the grant's check again; the path must be the same thing, and for any operation but reveal
// and open also of the same size, time and identity.
base::Status recheck_path_grant(const NativePathGrant& grant, NativePathOperation operation);
// Takes every pending intent out of the queue, oldest first, after purging expired entries.
base::Result<std::vector<NativeIntent>> drain_intents(NativeIntakeState& state, std::uint64_t now_ms);

// The drop intake. A drop is announced on the main thread (begin_drop, which counts it as
// pending) and recorded from the blocking pool (record_dropped_paths), which resolves the paths with
// no lock held, so a slow mount never freezes the window. Each path that resolves is good for 120 s
// from `dropped_at_ms`; one that does not is skipped. A ticket dropped unrecorded settles its drop.
class DropTicket {
 public:
  DropTicket() = default;
  explicit DropTicket(NativeIntakeState& state) : state_(&state) {}
  DropTicket(DropTicket&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  DropTicket& operator=(DropTicket&&) = delete;
  DropTicket(const DropTicket&) = delete;
  ~DropTicket();

 private:
  friend void record_dropped_paths(DropTicket ticket, const std::vector<std::string>& paths,
                                   std::uint64_t dropped_at_ms);
  NativeIntakeState* state_ = nullptr;
};
DropTicket begin_drop(NativeIntakeState& state);
void record_dropped_paths(DropTicket ticket, const std::vector<std::string>& paths, std::uint64_t dropped_at_ms);
// Whether `canonical` was dropped within the last 120 s. Drops still being recorded are waited for,
// up to kPendingDropWait.
base::Result<bool> was_dropped_recently(NativeIntakeState& state, const std::filesystem::path& canonical,
                                        std::uint64_t now_ms);

// The grant's client view: {token, kind, displayLabel, allowedOperations, expiresAtMs, sizeBytes,
// modifiedMs}.
base::OrderedJson serialize_path_token(const NativePathGrant& grant);
// {id, kind, sourceKind, path, displayLabel}
base::OrderedJson serialize_intent(const NativeIntent& intent);

// Shows the path in the file manager: a file selected in its folder, a folder opened, anything else
// its parent folder. Errors read "Failed to reveal path: …".
base::Status reveal_path(host::SystemOpener& opener, const std::filesystem::path& path);
// The path as text for the user: lossy UTF-8, a leading \\?\UNC\ shown as \\, a leading \\?\ dropped.
std::string display_path_text(const std::filesystem::path& path);

}  // namespace rorer_edazuri::native_intents
