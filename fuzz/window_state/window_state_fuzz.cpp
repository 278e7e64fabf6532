// The window-state file is the user's to edit: any bytes must read as states or as an error,
// never a crash, and whatever reads must write back to a file that reads the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/window_state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto states = rorer_edazuri::host::parse_window_states(text);
  if (!states) return 0;
  auto again = rorer_edazuri::host::parse_window_states(rorer_edazuri::host::serialize_window_states(*states));
  if (!again || *again != *states) std::abort();
  return 0;
}
