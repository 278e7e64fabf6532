#pragma once
// The managed state of native intake: the run's lease secret, and under one mutex the path grants
// behind "path_" tokens, the queue of intents offered to the front end, and the files recently
// dropped on the main window.
//
// The mutex is held only for map and queue operations, never across file-system work: checks and
// re-checks run on copies taken out under it. The secret never changes after construction and is
// read without the lock.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/native/native_types.h"
#include "base/sync.h"

namespace rorer_edazuri {

// A registered path: what the policy found when the path was checked, and for how long the token
// that names it is good.
struct NativePathGrant {
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::uint64_t> modified_ms;
  std::string token;  // "path_" and 48 lower-case hexadecimal characters
  std::filesystem::path canonical_path;
  std::vector<NativePathOperation> allowed_operations;
  std::string display_label;
  std::string device_id;
  std::string file_id;
  std::uint64_t expires_at_ms = 0;
  NativePathType path_type = NativePathType::file;
  NativePathKind kind = NativePathKind::artifact;
  NativeSourceKind source_kind = NativeSourceKind::dialog;
  NativeIntakeCheck intake_check = NativeIntakeCheck::attachment;
};

// A registered path offered to the front end: its own id and the grant's client view.
struct NativeIntent {
  std::string id;  // "intent_" and 48 lower-case hexadecimal characters
  NativePathKind kind = NativePathKind::artifact;
  NativeSourceKind source_kind = NativeSourceKind::dialog;
  NativePathGrant path;
  std::string display_label;
};

namespace native_intents {

struct IntakeData {
  std::deque<NativeIntent> intents;
  std::map<std::string, NativePathGrant, std::less<>> grants;
  // Canonical path of a dropped file to the end of its 120 s, in Unix milliseconds.
  std::map<std::filesystem::path, std::uint64_t> dropped;
  // Drops handed to the blocking pool and not yet recorded: a registration that follows a drop at
  // once waits for them.
  std::size_t drops_pending = 0;
};

}  // namespace native_intents

struct NativeIntakeState {
  NativeIntakeState();
  const std::array<std::uint8_t, 32>& lease_secret() const { return lease_secret_; }

  base::Mutex<native_intents::IntakeData> data;
  // Signalled, with the mutex of `data`, whenever a pending drop is settled.
  std::condition_variable drops_settled;

 private:
  std::array<std::uint8_t, 32> lease_secret_{};
};

}  // namespace rorer_edazuri
