#pragma once
// The native file services' registries of open chunked saves and chat imports. Registered at
// start-up; the native file commands fill them in.

#include <vector>

#include "base/json.h"
#include "base/sync.h"

namespace rorer_edazuri {

struct NativeSaveRegistry {
  base::Mutex<std::vector<base::Json>> saves;
};

struct ChatImportRegistry {
  base::Mutex<std::vector<base::Json>> imports;
};

}  // namespace rorer_edazuri
