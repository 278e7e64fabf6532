/*
 * Gives a test its own home folder and environment and puts the old environment back afterwards.
 * TempHome points HOME and the XDG variables into its TempDir through a ScopedEnv. Members are
 * destroyed in reverse order, so the variables are restored before the folder they name is
 * removed.
 */
#include "support/temp_home.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace rorer_edazuri::testkit {

namespace fs = std::filesystem;

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    // No value means the variable did not exist, which differs from an empty one.
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void ScopedEnv::remember(const std::string& name) {
  // Only the first value counts: after A is set to B and then C, the destructor must bring back A.
  if (saved_.contains(name)) return;
  const char* old = std::getenv(name.c_str());
  saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "brix-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so pattern is the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Read-only folders made by a test must not stop the clean-up.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
    // Done before the iterator steps into the folder, which it could not list without these bits.
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

TempHome::TempHome() {
  env_.set("HOME", home().string());
  env_.set("XDG_CONFIG_HOME", config_dir().string());
  env_.set("XDG_DATA_HOME", data_dir().string());
  env_.set("XDG_DOWNLOAD_DIR", (home() / "Downloads").string());
  env_.set("XDG_RUNTIME_DIR", (home() / "run").string());
  env_.set(std::string(kTempHomeMarker), home().string());
  fs::create_directories(home() / "run");
  // Replaces the mode, so group and others lose whatever the umask left them.
  fs::permissions(home() / "run", fs::perms::owner_all, fs::perm_options::replace);
}

void write_file(const fs::path& path, const std::string& contents) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

std::string read_file(const fs::path& path) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace rorer_edazuri::testkit
