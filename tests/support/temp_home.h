#pragma once
// A temporary HOME with the XDG folders inside it, restored when the test ends, so that no test
// touches the real user folders.

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace rorer_edazuri::testkit {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Names the HOME a TempHome set, so helpers can tell a test's own HOME from the real one.
inline constexpr std::string_view kTempHomeMarker = "BRIX_TEST_TEMP_HOME";

class TempHome {
 public:
  TempHome();
  const std::filesystem::path& home() const { return dir_.path(); }
  std::filesystem::path studio_home() const { return home() / ".vozev-ai" / "studio"; }
  std::filesystem::path config_dir() const { return home() / ".config"; }
  std::filesystem::path data_dir() const { return home() / ".local" / "share"; }
  ScopedEnv& env() { return env_; }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

// Whether HOME is the one a live TempHome set.
inline bool inside_temp_home() {
  const char* home = std::getenv("HOME");
  const char* marker = std::getenv(std::string(kTempHomeMarker).c_str());
  return home != nullptr && marker != nullptr && std::string_view(home) == marker;
}

// Writes a whole file, creating its folder.
void write_file(const std::filesystem::path& path, const std::string& contents);
std::string read_file(const std::filesystem::path& path);

}  // namespace rorer_edazuri::testkit
