#pragma once
// Where things lie inside a managed Python environment. Windows virtual environments keep their
// programs in Scripts\ with .exe names and their packages in Lib\site-packages; POSIX ones use
// bin/ and lib/pythonX.Y/site-packages. Everything that looks inside an environment asks here, and
// so does whatever looks for the native programs beside it (the llama.cpp runtime's build folder).

#include <filesystem>
#include <string_view>
#include <vector>

namespace rorer_edazuri::platform {

namespace fs = std::filesystem;

struct VenvLayout {
  std::string_view bin_dir;       // "bin" / "Scripts"
  std::string_view python;        // "python" / "python.exe"
  std::string_view launcher;      // "vozev" / "vozev.exe"
  std::string_view lib_dir;       // "lib" / "Lib"
  bool versioned_site_packages;   // lib/pythonX.Y/site-packages vs Lib/site-packages
  std::string_view program_suffix;     // "" / ".exe": how native programs are named
  std::string_view runtime_build_bin;  // "build/bin" / "build/bin/Release": llama.cpp's built programs
};

inline constexpr VenvLayout kPosixVenv{"bin", "python", "vozev", "lib", true, "", "build/bin"};
inline constexpr VenvLayout kWindowsVenv{"Scripts", "python.exe", "vozev.exe", "Lib", false, ".exe",
                                          "build/bin/Release"};

// The layout of environments on this platform.
const VenvLayout& native_venv_layout();

inline fs::path venv_launcher(const fs::path& root, const VenvLayout& layout = native_venv_layout()) {
  return root / layout.bin_dir / layout.launcher;
}
inline fs::path venv_python(const fs::path& root, const VenvLayout& layout = native_venv_layout()) {
  return root / layout.bin_dir / layout.python;
}
// The interpreter beside a launcher (same folder).
inline fs::path python_beside(const fs::path& launcher, const VenvLayout& layout = native_venv_layout()) {
  return launcher.parent_path() / layout.python;
}

// The site-packages folders of an environment that exist (one, or one per Python version).
std::vector<fs::path> venv_site_packages(const fs::path& root, const VenvLayout& layout = native_venv_layout());

}  // namespace rorer_edazuri::platform
