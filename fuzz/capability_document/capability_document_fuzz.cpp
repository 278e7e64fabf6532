// Whatever the managed tool prints is read as its capability document. The reader may refuse it
// but never crash, and a document it accepts, written out again, reads back as the same document.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/studio/desktop_capability.h"

using namespace rorer_edazuri;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view output(reinterpret_cast<const char*>(data), size);
  auto parsed = preflight::managed::parse_desktop_capability(output);
  if (!parsed) return 0;
  auto written = preflight::managed::desktop_capability_json(*parsed).dump();
  auto again = preflight::managed::parse_desktop_capability(written);
  if (!again || !(*again == *parsed)) std::abort();
  return 0;
}
