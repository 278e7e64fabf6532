#include "support/studio_standin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "base/crypto.h"
#include "support/temp_home.h"

namespace rorer_edazuri::testkit {

namespace fs = std::filesystem;

namespace {

fs::path resources_dir() { return fs::path(BRIX_RESOURCES_DIR); }
fs::path standin_sources() { return resources_dir() / "studio" / "vozev"; }
fs::path installer_script() { return resources_dir() / "install.sh"; }

// A key that changes whenever the installer, the stand-in's sources or the interpreter change.
std::string cache_key() {
  base::Sha256 hash;
  hash.update(read_file(installer_script()));
  for (const char* candidate : {"/usr/bin/python3", "/usr/local/bin/python3"}) {
    std::error_code ec;
    if (fs::exists(candidate, ec)) hash.update(fs::canonical(candidate, ec).string());
  }
  for (const auto& entry : fs::recursive_directory_iterator(standin_sources())) {
    if (!entry.is_regular_file() || entry.path().extension() != ".py") continue;
    hash.update(entry.path().filename().string());
    hash.update(read_file(entry.path()));
  }
  auto digest = hash.finish();
  return base::to_hex(digest).substr(0, 16);
}

// Builds the cached environment once with the installer itself; concurrent test processes build
// their own copy and the first rename wins.
fs::path venv_template() {
  fs::path cache = fs::temp_directory_path() / ("brix-standin-venv-" + cache_key());
  if (fs::exists(cache / "ready")) return cache;
  fs::path building = cache.string() + ".build-" + std::to_string(::getpid());
  fs::remove_all(building);
  std::string command = "env -u INSTALL_STANDIN_FAULTS VOZEV_STUDIO_HOME='" + building.string() +
                        "' bash --noprofile --norc '" + installer_script().string() +
                        "' --tauri </dev/null >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) {
    fs::remove_all(building);
    throw std::runtime_error("the installer could not build a studio environment in " + building.string());
  }
  write_file(building / "ready", "");
  std::error_code ec;
  fs::rename(building, cache, ec);
  if (ec) fs::remove_all(building);
  return cache;
}

}  // namespace

void install_standin(const fs::path& studio_home) {
  fs::path target = studio_home / "vozev_studio";
  fs::create_directories(studio_home);
  fs::copy(venv_template() / "vozev_studio", target, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  // pyvenv.cfg and the interpreter link are position-independent; only the launcher names its own
  // interpreter, so the copy's launcher is pointed at the copy's.
  fs::path launcher = target / "bin" / "vozev";
  std::string text = read_file(launcher);
  text = "#!" + (target / "bin" / "python").string() + text.substr(text.find('\n'));
  write_file(launcher, text);
  fs::permissions(launcher, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
}

fs::path standin_python(const fs::path& studio_home) { return studio_home / "vozev_studio" / "bin" / "python"; }

void write_desktop_secret(const fs::path& studio_home, const std::string& secret) {
  write_file(studio_home / "auth" / ".desktop_secret", secret + "\n");
}

std::uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace rorer_edazuri::testkit
