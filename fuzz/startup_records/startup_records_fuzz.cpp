// The files that start-up reads, with any content: the ownership record, the registry store, the
// studio home pointer, the GPU setting, the layout marker, the login start entry and the desktop's
// list of default applications. Each is written to a temporary folder and read through the shell's
// own readers, which must answer (a value, a default or an error) without crashing. The first byte
// chooses the file.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "app/backend/desktop_backend_owner.h"
#include "app/main/app_layout.h"
#include "app/main/gpu_rendering.h"
#include "app/studio_home/studio_home.h"
#include "platform/desktop_integration.h"
#include "platform/registry.h"

using namespace rorer_edazuri;
namespace fs = std::filesystem;

namespace {

// The run's own folder, removed when the run ends (a fuzzing run ends through exit()).
const fs::path& folder() {
  static const fs::path made = [] {
    std::string pattern = (fs::temp_directory_path() / "brix-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return fs::path(pattern);
  }();
  static const bool removed_at_exit = [] {
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(made, ignored);
    });
    return true;
  }();
  (void)removed_at_exit;
  return made;
}

std::string contents_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 7) {
    case 0: {
      auto parsed = desktop_backend_owner::parse_metadata_text(bytes);
      // What the reader accepts, the writer writes back to the same record.
      if (parsed) {
        auto again = desktop_backend_owner::parse_metadata_text(desktop_backend_owner::serialize_metadata(*parsed));
        if (!again || desktop_backend_owner::serialize_metadata(*again) != desktop_backend_owner::serialize_metadata(*parsed)) {
          std::abort();
        }
      }
      break;
    }
    case 1: {
      const fs::path store = folder() / "registry";
      put(store / platform::kRegistryFileName, bytes);
      auto registry = platform::open_file_registry(store);
      auto value = registry->get_value(platform::RegistryHive::current_user, "Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                                       "BRIX Bot");
      auto names = registry->value_names(platform::RegistryHive::current_user, "Software\\Microsoft\\Windows\\CurrentVersion\\Run");
      // A store that cannot be read fails every operation (one malformed value fails only its own
      // reading), and each failure names the file.
      if (!names.ok() && value.ok()) std::abort();
      if (!value.ok() && value.error().find(platform::kRegistryFileName) == std::string::npos) std::abort();
      if (!names.ok() && names.error().find(platform::kRegistryFileName) == std::string::npos) std::abort();
      break;
    }
    case 2: {
      const fs::path profile = folder() / "profile";
      put(studio_home::pointer_file(profile), bytes);
      auto reading = studio_home::read_pointer(profile);
      if (reading.custom && !reading.custom->is_absolute()) std::abort();
      break;
    }
    case 3: {
      const fs::path config = folder() / "config";
      put(config / gpu_rendering::kSettingFileName, bytes);
      (void)gpu_rendering::read_setting_quietly(config);
      break;
    }
    case 4: {
      const fs::path config = folder() / "layout";
      put(config / app_layout::kWindowStateFileName, bytes);
      put(config / app_layout::kLayoutMarkerName, bytes.substr(0, bytes.size() / 2));
      (void)app_layout::should_restore_main_window_state(config, app_layout::kWindowStateFileName);
      break;
    }
    case 5: {
      const fs::path autostart = folder() / "autostart";
      put(autostart / "fuzz.desktop", bytes);
      auto command = platform::LoginStartEntry("fuzz", autostart).read();
      if (!command && command.error().find("fuzz.desktop") == std::string::npos) std::abort();
      break;
    }
    case 6: {
      // The desktop's list of defaults, whatever it holds: after a registration that succeeds the
      // handler is the registered one, and a second registration leaves the list as it is (else
      // every start would rewrite the desktop's file).
      static const bool homes = [] {
        ::setenv("XDG_CONFIG_HOME", (folder() / "xdg-config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (folder() / "xdg-data").c_str(), 1);
        return true;
      }();
      (void)homes;
      const fs::path list = folder() / "xdg-config" / "mimeapps.list";
      put(list, bytes);
      const platform::SchemeHandler handler{"fuzz-handler", "Fuzz", {"/opt/fuzz app/bin", {"%u"}}, {"vozev", "vozev-dev"}};
      if (!platform::register_scheme_handler(handler)) break;
      if (!platform::scheme_handler_registered(handler)) std::abort();
      const std::string once = contents_of(list);
      if (!platform::register_scheme_handler(handler) || contents_of(list) != once) std::abort();
      break;
    }
  }
  return 0;
}
