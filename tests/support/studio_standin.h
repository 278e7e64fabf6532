#pragma once
// A studio home whose managed environment is a real Python venv holding the studio stand-in
// (resources/studio), made by the installer script (resources/install.sh). The environment is
// built once per machine and installer version into a cache folder under the temporary folder,
// then copied into each test's studio home, so a test pays only for a copy of a few small files.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace rorer_edazuri::testkit {

// The backend build the stand-in plays until an update brings another.
inline constexpr std::string_view kStandinBuild = "2026.10.11+202612110121.brix";

// Installs the stand-in's environment at <studio_home>/vozev_studio (bin/python, bin/vozev, the
// package in site-packages with its dist-info), as the installer leaves it. Throws when the
// installer cannot make it (no Python or no venv module).
void install_standin(const std::filesystem::path& studio_home);

// The interpreter of an installed stand-in environment.
std::filesystem::path standin_python(const std::filesystem::path& studio_home);

// Writes auth/.desktop_secret as the managed tool would.
void write_desktop_secret(const std::filesystem::path& studio_home, const std::string& secret);

// A loopback port that nothing listens on right now, and that no other test process is given while
// this one runs: it lies below the range the system hands out for outgoing connections (so no
// connection of a neighbour takes it meanwhile), and a lock file held until this process ends
// claims it among the test processes of the machine.
std::uint16_t free_loopback_port();

}  // namespace rorer_edazuri::testkit
