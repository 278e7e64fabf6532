#pragma once
// How the installer script is started. On Windows the shell runs install.ps1 through Windows
// PowerShell; on Linux it runs install.sh through bash. The Windows text rules (the program, the
// argument list, the ordinary form of a verbatim script path) are pure functions kept with their
// examples; the Linux launch is what runs here.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace rorer_edazuri::install {

namespace fs = std::filesystem;

// What the caller asks of an installer run.
struct InstallOptions {
  bool torch_upgrade = false;    // VOZEV_TORCH_UPGRADE = "1", else absent
  bool skip_long_paths = false;  // VOZEV_SKIP_LONG_PATHS = "1", else absent
  bool no_torch = false;         // VOZEV_NO_TORCH = "1" or "0", always set
};

// The option variables as (name, value) pairs, in the order they are set.
std::vector<std::pair<std::string, std::string>> option_variables(const InstallOptions& options);

// The script's name in the resource folder of this platform ("install.sh" here).
std::string_view installer_script_name();

// Windows: <SystemRoot or C:\Windows>\System32\WindowsPowerShell\v1.0\powershell.exe when that
// file exists, else the bare name powershell.exe.
std::string powershell_program(const std::optional<std::string>& system_root,
                               const std::function<bool(const std::string&)>& file_exists);
// Windows: -NoLogo -NoProfile -NonInteractive -ExecutionPolicy RemoteSigned -File <script> --tauri.
std::vector<std::string> powershell_arguments(std::string_view script_argument);
// The script path as passed: a verbatim drive path (\\?\C:\...) or verbatim UNC path
// (\\?\UNC\server\share\...) becomes its ordinary form when that is at most 259 UTF-16 code units
// long; anything else is passed as resolved.
std::string script_path_argument(std::string_view resolved);
// The number of UTF-16 code units of UTF-8 text.
std::size_t utf16_length(std::string_view text);

// Linux: bash --noprofile --norc <script> --tauri, with bash found as /bin/bash or on PATH.
platform::Command installer_command(const fs::path& script);

}  // namespace rorer_edazuri::install
