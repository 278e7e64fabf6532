// The staged update's PENDING.json is written by the studio's updater and may be cut short or
// damaged: any bytes must read as a list of entry names or as no file, never a crash, and a list
// that reads must read the same again from the record written back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/studio/staged_update.h"
#include "base/json.h"
#include "base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace rorer_edazuri;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto names = staged_update::parse_pending_entries(text);
  if (!names) return 0;
  for (const auto& name : *names) {
    if (!base::is_valid_utf8(name)) std::abort();
  }
  base::Json record = {{"previous_entries", *names}};
  auto again = staged_update::parse_pending_entries(record.dump());
  if (!again || *again != *names) std::abort();
  return 0;
}
