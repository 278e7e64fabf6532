#pragma once
// The native file services' states: the intake record (the lease secret, path grants, queued
// intents and the paths recently dropped on the main window) and the registries of open chunked
// saves and chat imports. Registered at start-up; the native file commands fill them in.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/sync.h"

namespace rorer_edazuri {

namespace native_intents {

struct IntakeData {
  std::map<std::string, base::Json> grants;
  std::vector<base::Json> intents;
  // Canonical path to expiry (Unix milliseconds).
  std::map<std::filesystem::path, std::uint64_t> dropped;
};

inline constexpr std::uint64_t kDropLifetimeMs = 120'000;

}  // namespace native_intents

struct NativeIntakeState {
  NativeIntakeState();  // with a fresh random lease secret
  // Never logged, never sent to a page.
  std::string lease_secret;
  base::Mutex<native_intents::IntakeData> data;
};

struct NativeSaveRegistry {
  base::Mutex<std::vector<base::Json>> saves;
};

struct ChatImportRegistry {
  base::Mutex<std::vector<base::Json>> imports;
};

namespace native_intents {

// Records the dropped paths that canonicalise, each for the next 120 s; drops expired entries.
void record_drop(NativeIntakeState& state, const std::vector<std::string>& paths, std::uint64_t now_ms);
// Whether `path` was dropped within the last 120 s.
bool was_dropped_recently(NativeIntakeState& state, const std::filesystem::path& path, std::uint64_t now_ms);

}  // namespace native_intents
}  // namespace rorer_edazuri
