#include "app/browser_net/downloads/open_safety.h"

#include <algorithm>
#include <array>
#include <string>

#include "base/log.h"
#include "base/text.h"
#include "platform/content_type.h"
#include "platform/file_facts.h"

namespace rorer_edazuri::browser_downloads {

namespace fs = std::filesystem;

namespace {

// Lower case, without the dot: programs, installers, scripts, macro documents, disk images and
// shortcuts of Windows, macOS and Linux.
constexpr std::array<std::string_view, 154> kProgramExtensions = {
    "action", "app", "appimage", "appinstaller", "applescript", "application", "appref-ms", "appx",
    "appxbundle", "atloc", "bash", "bat", "bgi", "caction", "cdr", "chm", "cmd", "com", "command",
    "configprofile", "cpl", "csh", "deb", "definition", "deskthemepack", "desktop", "diagcab", "diagcfg",
    "diagpkg", "dll", "dmg", "dmgpart", "drv", "dvdr", "dylib", "efi", "exe", "fileloc", "ftploc", "gadget",
    "hlp", "hta", "img", "imgpart", "inetloc", "inf", "ins", "iso", "isp", "jar", "jnlp", "job", "js", "jse",
    "kext", "ksh", "library-ms", "lnk", "mmc", "mobileconfig", "mof", "mpkg", "msc", "msh", "msh1", "msh1xml",
    "msh2", "msh2xml", "mshxml", "msi", "msix", "msixbundle", "msp", "msu", "py", "pyc", "pyo", "pyz", "pyzw",
    "pyw", "docm", "dotm", "xlsm", "xltm", "xla", "xlam", "accde", "accdr", "mde", "ade", "xlsb", "pptm",
    "potm", "ppsm", "ppam", "sldm", "mst", "ndif", "ocx", "osas", "osax", "pif", "pkg", "prefpane", "ps1",
    "ps1xml", "ps2", "ps2xml", "psc1", "psc2", "psm1", "reg", "rpm", "run", "scf", "scpt", "scptd", "scr",
    "sct", "search-ms", "searchconnector-ms", "seplugin", "service", "settingcontent-ms", "sh", "shb", "shs",
    "sparsebundle", "sparseimage", "sys", "terminal", "theme", "themepack", "toast", "tool", "udif", "url",
    "vbe", "vbs", "vhd", "vhdx", "webloc", "website", "wflow", "workflow", "ws", "wsc", "wsf", "wsh", "xbap",
    "xip", "xll", "xnk", "zsh",
};

// What the shared MIME database files as a program: machine code, the scripts it classes under
// executables (shell, Python, Perl, Ruby, Lua, awk, JavaScript), desktop entries and themes built on
// them, and the Windows and Java programs a desktop may hand to Wine or a Java runtime.
constexpr std::array<std::string_view, 6> kProgramTypes = {
    "application/x-executable", "application/x-sharedlib", "application/x-desktop",
    "application/x-ms-dos-executable", "application/x-java-archive", "text/vbscript",
};
// The database derives JSON from JavaScript, and so from the executables; JSON is data.
constexpr std::string_view kDataUnderScripts = "application/json";

constexpr std::uint32_t kAnyExecuteBit = 0111;

bool is_program_extension(std::string_view extension) {
  auto listed = [](const std::string& text) {
    return std::find(kProgramExtensions.begin(), kProgramExtensions.end(), text) != kProgramExtensions.end();
  };
  return listed(base::unicode_lower(extension)) || listed(base::unicode_lower(base::unicode_upper(extension)));
}

bool starts_like_a_program(std::string_view head) {
  return head.starts_with("\x7f" "ELF") || head.starts_with("#!");
}

bool is_program_type(const std::string& type) {
  if (platform::content_type_is_a(type, kDataUnderScripts)) return false;
  return std::any_of(kProgramTypes.begin(), kProgramTypes.end(),
                     [&](std::string_view program) { return platform::content_type_is_a(type, program); });
}

constexpr std::string_view kLog = "rorer_edazuri::browser_downloads";

// The user reads the one sentence; the log keeps which check refused the file, for the support
// report (the app log keeps the user's own paths; the report replaces the home folder).
base::Error refused(const fs::path& path, std::string_view cause) {
  log::info(kLog, "Refused to open {}: {}.", base::printable_line(path.native()), cause);
  return base::err(std::string(kProgramRefusedText));
}

}  // namespace

bool is_program_or_script(const fs::path& path) {
  // Windows ignores trailing dots and blanks in a name, so "setup.exe. " runs as setup.exe.
  std::string name = base::utf8_lossy(path.filename().native());
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  return is_program_extension(std::string_view(name).substr(dot + 1));
}

base::Status check_safe_to_open(const fs::path& path) {
  if (is_program_or_script(path)) return refused(path, "its name ends in a program or script extension");
  // One handle for every look, so the file examined is the file whose start is read.
  auto file = platform::OpenedFile::open(path, platform::OpenedFile::FinalLink::follow);
  if (!file) return std::move(file).take_error();
  auto facts = file->facts();
  if (!facts) return std::move(facts).take_error();
  // A folder opens in the file manager, whatever its permissions (a folder's execute bit only
  // lets it be entered).
  if (facts->type == platform::FileFacts::Type::directory) return {};
  // On a disk that keeps no permissions (a USB stick's FAT) every file shows its mount's execute
  // bits: there only the name and the content below can tell a program.
  if ((facts->mode & kAnyExecuteBit) != 0 && !file->mode_set_by_mount()) {
    return refused(path, "it is marked executable");
  }
  auto head = file->read(kOpenSniffBytes);
  if (!head) return std::move(head).take_error();
  if (starts_like_a_program(*head)) return refused(path, "it starts as a program or a script does");
  const auto type = platform::guess_content_type(base::utf8_lossy(path.filename().native()), *head);
  if (is_program_type(type)) return refused(path, "its content type is " + type + ", a program's");
  return {};
}

base::Status open_without_running(host::SystemOpener& opener, const fs::path& path) {
  if (auto safe = check_safe_to_open(path); !safe) return safe;
  return opener.open_path(path, std::nullopt);
}

}  // namespace rorer_edazuri::browser_downloads
