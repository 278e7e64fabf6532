// A phase log file as another program (or a damaged disk) may have left it: its first line is the
// file name, the rest the head of its content. Reading it back must not crash, and what it yields
// must be a label of its flow.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/diagnostics/phase_log.h"
#include "base/text.h"

using namespace rorer_edazuri;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto line_end = input.find('\n');
  std::string name(input.substr(0, line_end));
  std::string_view head = line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);
  if (name.empty() || name.find('/') != std::string::npos || !base::is_valid_utf8(name) ||
      !diagnostics::phase_log::is_phase_log_file_name(name)) {
    return 0;
  }
  auto file = diagnostics::phase_log::read_phase_log_metadata(std::filesystem::path("/logs") / name, head, 42);
  if (!file) return 0;
  if (file->flow.empty() || !file->label.starts_with(file->flow + ":")) std::abort();
  if (file->label.size() == file->flow.size() + 1) std::abort();  // an id is never empty
  if (!base::is_valid_utf8(file->label)) std::abort();
  if (file->modified_ms != 42) std::abort();
  return 0;
}
