// The box walk of a 3GP file trusts sizes written in the file, 32-bit and 64-bit: whatever they
// claim, every payload found lies inside the bytes walked, and the walk of nested boxes ends.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/native/native_content_sniffing.h"

namespace {

void check_inside(std::string_view outer, std::string_view inner) {
  if (inner.data() < outer.data() || inner.data() + inner.size() > outer.data() + outer.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace policy = rorer_edazuri::native_path_policy;
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  for (std::string_view type : {"moov", "trak", "mdia", "hdlr", "free"}) {
    for (auto payload : policy::find_boxes(content, type)) {
      check_inside(content, payload);
      for (auto nested : policy::find_boxes(payload, type)) check_inside(payload, nested);
    }
  }
  (void)policy::is_audio_only_3gp(content);
  return 0;
}
