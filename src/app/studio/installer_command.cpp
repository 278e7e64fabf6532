/*
 * Prepares the parts of an installer launch: the option variables, the script name and the command
 * line with its shell. installer_command searches for bash anew on each call and does not apply
 * the option variables, so the caller has to put those on the command itself. The PowerShell
 * functions work on text alone and ask the passed-in check about files, which lets them run on any
 * platform. script_path_argument first strips a verbatim prefix and then measures the result in
 * UTF-16 units to decide which form to return.
 */
#include "app/studio/installer_command.h"

#include "base/text.h"
#include "platform/environment.h"

namespace rorer_edazuri::install {

namespace {

// Windows counts the terminating null in its 260-character path limit, which leaves 259 for the
// text.
constexpr std::size_t kOrdinaryPathLimit = 259;

bool is_drive_prefix(std::string_view text) {
  return text.size() >= 3 && ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z')) &&
         text[1] == ':' && text[2] == '\\';
}

// bash as the system keeps it, else the first bash on the search path, else the bare name (the
// spawn then fails with the system's text).
fs::path find_bash() {
  std::error_code ec;
  for (const char* fixed : {"/bin/bash", "/usr/bin/bash"}) {
    // With the error code passed in, a failed look at the file counts as absent instead of
    // throwing.
    if (fs::exists(fixed, ec)) return fixed;
  }
  if (auto path = platform::environment_variable("PATH")) {
    for (std::string_view folder : base::split(*path, ':')) {
      // An empty PATH entry traditionally means the current directory; skipping it keeps a bash
      // lying there from being picked up.
      if (folder.empty()) continue;
      fs::path candidate = fs::path(std::string(folder)) / "bash";
      if (fs::is_regular_file(candidate, ec)) return candidate;
    }
  }
  return "bash";
}

}  // namespace

std::vector<std::pair<std::string, std::string>> option_variables(const InstallOptions& options) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (options.torch_upgrade) pairs.emplace_back("VOZEV_TORCH_UPGRADE", "1");
  if (options.skip_long_paths) pairs.emplace_back("VOZEV_SKIP_LONG_PATHS", "1");
  pairs.emplace_back("VOZEV_NO_TORCH", options.no_torch ? "1" : "0");
  return pairs;
}

std::string_view installer_script_name() { return "install.sh"; }

std::string powershell_program(const std::optional<std::string>& system_root,
                               const std::function<bool(const std::string&)>& file_exists) {
  std::string root = system_root.value_or("C:\\Windows");
  if (!root.empty() && root.back() != '\\' && root.back() != '/') root += '\\';
  std::string full = root + "System32\\WindowsPowerShell\\v1.0\\powershell.exe";
  return file_exists(full) ? full : std::string("powershell.exe");
}

std::vector<std::string> powershell_arguments(std::string_view script_argument) {
  // PowerShell hands everything after -File to the script, so --tauri reaches the script and any
  // further shell option must stand before -File.
  return {"-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "RemoteSigned",
          "-File",   std::string(script_argument), "--tauri"};
}

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) == 0x80) continue;  // continuation bytes add nothing
    // A two-byte "é" counts 1 and a four-byte emoji counts 2.
    units += c >= 0xF0 ? 2 : 1;        // four-byte characters take a surrogate pair
  }
  return units;
}

std::string script_path_argument(std::string_view resolved) {
  constexpr std::string_view kVerbatim = "\\\\?\\";
  if (!resolved.starts_with(kVerbatim)) return std::string(resolved);
  std::string_view rest = resolved.substr(kVerbatim.size());
  std::string ordinary;
  if (is_drive_prefix(rest)) {
    ordinary = std::string(rest);
  } else if (rest.size() >= 4 && base::starts_with_ignore_ascii_case(rest, "UNC\\")) {
    ordinary = "\\\\" + std::string(rest.substr(4));
  } else {
    return std::string(resolved);
  }
  // The length is taken after stripping: a verbatim drive path of 263 units loses 4 and just fits
  // at 259, while one of 264 stays verbatim.
  return utf16_length(ordinary) <= kOrdinaryPathLimit ? ordinary : std::string(resolved);
}

platform::Command installer_command(const fs::path& script) {
  platform::Command command(find_bash());
  command.args({"--noprofile", "--norc", script.string(), "--tauri"});
  return command;
}

}  // namespace rorer_edazuri::install
