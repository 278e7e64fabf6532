#pragma once
// The native file services' registries of open chunked saves and chat imports, and the record of
// files dropped on the main window (kept in the intake state of
// native_path_lease.h). Registered at start-up; the native file commands fill them in.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/native/native_path_lease.h"
#include "base/json.h"
#include "base/sync.h"

namespace rorer_edazuri {

namespace native_intents {
inline constexpr std::uint64_t kDropLifetimeMs = 120'000;
}  // namespace native_intents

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
