// The desktop's user-dirs.dirs is the user's to edit: any bytes must read as a set of folders,
// never a crash, and every folder read is absolute (a relative one would land beside the working
// folder) under one of the desktop's XDG_*_DIR names.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/known_folders.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto folders = rorer_edazuri::platform::parse_user_dirs(text, "/home/fuzz");
  for (const auto& [key, folder] : folders) {
    if (!key.starts_with("XDG_") || !key.ends_with("_DIR") || key.size() <= 8) std::abort();
    if (!folder.is_absolute() || folder.native().find('\0') != std::string::npos) std::abort();
  }
  return 0;
}
