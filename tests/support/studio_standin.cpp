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

fs::path standin_sources() { return fs::path(BRIX_STUDIO_STANDIN_DIR) / "vozev"; }

std::string system_python() {
  for (const char* candidate : {"/usr/bin/python3", "/usr/local/bin/python3"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return "python3";
}

// A key that changes whenever the stand-in's sources or the interpreter change.
std::string cache_key(const std::string& python) {
  base::Sha256 hash;
  hash.update(python);
  for (const auto& entry : fs::recursive_directory_iterator(standin_sources())) {
    if (!entry.is_regular_file() || entry.path().extension() != ".py") continue;
    hash.update(entry.path().filename().string());
    hash.update(read_file(entry.path()));
  }
  auto digest = hash.finish();
  return base::to_hex(digest).substr(0, 16);
}

void copy_package(const fs::path& site_packages) {
  fs::create_directories(site_packages / "vozev");
  for (const auto& entry : fs::directory_iterator(standin_sources())) {
    if (entry.path().extension() == ".py") fs::copy_file(entry.path(), site_packages / "vozev" / entry.path().filename());
  }
  write_file(site_packages / "vozev-2026.10.11.dist-info" / "METADATA", "Metadata-Version: 2.1\nName: vozev\nVersion: 2026.10.11+202612110121.brix\n");
}

// Builds the cached venv once; concurrent test processes build their own copy and the first rename
// wins.
fs::path venv_template() {
  std::string python = system_python();
  fs::path cache = fs::temp_directory_path() / ("brix-standin-venv-" + cache_key(python));
  if (fs::exists(cache / "ready")) return cache;
  fs::path building = cache.string() + ".build-" + std::to_string(::getpid());
  fs::remove_all(building);
  std::string command = python + " -m venv --without-pip '" + building.string() + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("could not create a Python venv with " + python);
  fs::path site;
  for (const auto& entry : fs::directory_iterator(building / "lib")) site = entry.path() / "site-packages";
  copy_package(site);
  write_file(building / "bin" / "vozev",
             "#!" + (building / "bin" / "python").string() +
                 "\nimport sys\nfrom vozev import app\nsys.argv[0] = 'vozev'\nsys.exit(app())\n");
  fs::permissions(building / "bin" / "vozev", fs::perms::owner_all, fs::perm_options::add);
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
  fs::copy(venv_template(), target, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  // pyvenv.cfg and the interpreter link are position-independent; the launcher names the cache's
  // interpreter, which is the same program.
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
