#include "support/studio_standin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/unique_fd.h"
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

namespace {

// Ports the system never hands out by itself: those below its range for outgoing connections.
std::pair<int, int> claimable_ports() {
  int low = 32768;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  range >> low;
  // Above the backend's fixed ports and the usual services.
  return {10000, std::max(10001, low)};
}

bool bindable(std::uint16_t port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// A claim is a file named after the port that holds the claiming process's id; it lapses when that
// process has ended. Claims are made and taken over only under the folder's lock, which no process
// holds longer than one look, so this process keeps no descriptor open for its claims.
bool claim(const fs::path& folder, std::uint16_t port) {
  const fs::path file = folder / std::to_string(port);
  std::ifstream existing(file);
  long holder = 0;
  if (existing >> holder && holder > 0 && (::kill(static_cast<pid_t>(holder), 0) == 0 || errno == EPERM)) {
    return false;
  }
  existing.close();
  std::ofstream(file, std::ios::trunc) << ::getpid() << "\n";
  return true;
}

}  // namespace

std::uint16_t free_loopback_port() {
  const fs::path folder = fs::temp_directory_path() / "brix-test-port-claims";
  std::error_code ec;
  if (fs::create_directory(folder, ec)) fs::permissions(folder, fs::perms::all | fs::perms::sticky_bit, ec);
  base::UniqueFd lock(::open((folder / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!lock || ::flock(lock.get(), LOCK_EX) != 0) throw std::runtime_error("the port claims cannot be locked");
  const auto [first, end] = claimable_ports();
  const int span = end - first;
  // Test processes starting together look from different places, so they seldom meet.
  const auto noise = base::random_bytes(2);
  const int start = (noise[0] << 8 | noise[1]) % span;
  for (int i = 0; i < span; ++i) {
    const auto port = static_cast<std::uint16_t>(first + (start + i) % span);
    if (bindable(port) && claim(folder, port)) return port;
  }
  throw std::runtime_error("no loopback port below " + std::to_string(end) + " is free to claim");
}

}  // namespace rorer_edazuri::testkit
