#pragma once
// The secret with which path leases handed to the backend are signed, and the hexadecimal form
// used for digests. The secret is drawn once at start-up and never changes during a run.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/sync.h"

namespace rorer_edazuri {

// Managed state of the native intake. Of it the backend spawn reads only the lease secret, which
// never changes after construction, so it is read without a lock.
namespace native_intents {

// Under the intake state's one mutex: path grants, queued intents, and the paths recently dropped
// on the main window (canonical path to expiry in Unix milliseconds).
struct IntakeData {
  std::map<std::string, base::Json> grants;
  std::vector<base::Json> intents;
  std::map<std::filesystem::path, std::uint64_t> dropped;
};

}  // namespace native_intents

struct NativeIntakeState {
  NativeIntakeState();
  const std::array<std::uint8_t, 32>& lease_secret() const { return lease_secret_; }
  base::Mutex<native_intents::IntakeData> data;

 private:
  std::array<std::uint8_t, 32> lease_secret_{};
};

namespace native_path_lease {

std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace native_path_lease
}  // namespace rorer_edazuri
