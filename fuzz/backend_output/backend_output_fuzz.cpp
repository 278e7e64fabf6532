// The backend's output as the readers see it: arbitrary bytes cut into lines (line feeds, the
// length cap), each decoded, redraws resolved, searched for a port and for a request record.
// The first byte chooses the stream. Lines never exceed the cap, so memory stays bounded.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/backend/output_lines.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  bool is_stdout = (data[0] & 1) == 0;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  rorer_edazuri::process::LineReader::split(bytes, [&](std::string_view raw) {
    if (raw.size() > rorer_edazuri::process::kMaxLineBytes) std::abort();
    auto line = rorer_edazuri::process::read_output_line(raw, is_stdout);
    if (!is_stdout && line.port) std::abort();  // only standard output announces ports
    if (line.ui.size() < line.display.size()) std::abort();
    (void)rorer_edazuri::process::is_successful_request_log(line.display);
  });
  return 0;
}
