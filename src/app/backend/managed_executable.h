#pragma once
// Where the managed environment's executable is, how to launch the studio's command line through
// its interpreter, and in which folder a child may run (never inside the system's own folders).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/venv_layout.h"

namespace rorer_edazuri::process {

namespace fs = std::filesystem;

// Drops the current folder from the front of the module path, names the program "vozev" and runs
// the studio's command line, exiting with its status.
inline constexpr std::string_view kBootstrap =
    "import sys, os; sys.path[:1] = [x for x in sys.path[:1] if getattr(sys.flags, 'safe_path', False) or x "
    "not in ('', os.getcwd())]; sys.argv[0] = 'vozev'; from vozev import app; sys.exit(app())";

struct PythonLaunch {
  fs::path program;
  std::vector<std::string> args;
};

// The launcher of the first qualifying environment root (vozev_studio, then .venv) of a studio
// folder; the launcher path is answered even when only the interpreter exists beside it.
std::optional<fs::path> find_managed_executable(const fs::path& studio,
                                                const platform::VenvLayout& layout = platform::native_venv_layout());
std::optional<fs::path> resolve_backend_binary();
base::Result<PythonLaunch> build_python_launch(const fs::path& executable, const std::vector<std::string>& args,
                                               bool isolated,
                                               const platform::VenvLayout& layout = platform::native_venv_layout());

// Containment tests in the comparison form of paths: separators as "\", lower case, no verbatim
// prefix, no trailing separator. A folder of fewer than three characters never contains anything.
std::string normalized_path_text(std::string_view path);
bool is_within_any(std::string_view path, const std::vector<std::string>& folders);

// The system's folders: where a child must not run, and where a home folder must not lie.
struct SystemFolders {
  std::vector<std::string> home_forbidden;  // a home within these is refused
  std::vector<std::string> cwd_forbidden;   // a current folder within these is not used
};
SystemFolders system_folders();

base::Result<fs::path> check_home_reachable(const std::optional<fs::path>& home, const SystemFolders& system,
                                            bool must_exist);
// <home>/.vozev-ai, created when missing.
base::Result<fs::path> ensure_app_root_dir(const std::optional<fs::path>& home, const SystemFolders& system,
                                           bool must_exist);
// The application's current folder when it is harmless, else the application root folder.
base::Result<fs::path> resolve_working_directory();

}  // namespace rorer_edazuri::process
