// How the installer is started: the Windows text rules with their examples, and the Linux launch.

#include <gtest/gtest.h>

#include "app/studio/installer_command.h"

namespace rorer_edazuri::install {
namespace {

TEST(InstallerCommand, AVerbatimScriptPathIsPassedInItsOrdinaryFormWhenShortEnough) {
  const std::string long_tail(240, 'x');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(\\?\C:\Program Files\BRIX Bot\install.ps1)", R"(C:\Program Files\BRIX Bot\install.ps1)"},
      {R"(\\?\d:\apps\install.ps1)", R"(d:\apps\install.ps1)"},
      {R"(\\?\UNC\server\share\install.ps1)", R"(\\server\share\install.ps1)"},
      {R"(\\?\unc\server\share\install.ps1)", R"(\\server\share\install.ps1)"},
      {R"(C:\plain\install.ps1)", R"(C:\plain\install.ps1)"},
      {R"(\\?\Volume{1234}\install.ps1)", R"(\\?\Volume{1234}\install.ps1)"},
      // 259 code units pass in the ordinary form, 260 stay verbatim.
      {R"(\\?\C:\)" + std::string(256, 'a'), R"(C:\)" + std::string(256, 'a')},
      {R"(\\?\C:\)" + std::string(257, 'a'), R"(\\?\C:\)" + std::string(257, 'a')},
      // A character outside the basic plane counts twice.
      {R"(\\?\C:\)" + std::string(254, 'a') + "\xF0\x9F\x98\x80", R"(C:\)" + std::string(254, 'a') + "\xF0\x9F\x98\x80"},
      {R"(\\?\C:\)" + std::string(255, 'a') + "\xF0\x9F\x98\x80", R"(\\?\C:\)" + std::string(255, 'a') + "\xF0\x9F\x98\x80"},
  };
  for (const auto& [resolved, passed] : cases) EXPECT_EQ(script_path_argument(resolved), passed) << resolved;
  EXPECT_EQ(utf16_length("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), 5u);
}

TEST(InstallerCommand, PowerShellIsTheSystemCopyWhenItExists) {
  auto nothing = [](const std::string&) { return false; };
  auto everything = [](const std::string&) { return true; };
  EXPECT_EQ(powershell_program(std::nullopt, everything), R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)");
  EXPECT_EQ(powershell_program(std::string(R"(D:\Win)"), everything), R"(D:\Win\System32\WindowsPowerShell\v1.0\powershell.exe)");
  EXPECT_EQ(powershell_program(std::nullopt, nothing), "powershell.exe");
  EXPECT_EQ(powershell_arguments("C:\\s.ps1"),
            (std::vector<std::string>{"-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "RemoteSigned",
                                      "-File", "C:\\s.ps1", "--tauri"}));
}

TEST(InstallerCommand, OptionsBecomeVariablesInTheirOrder) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(option_variables({}), (Pairs{{"VOZEV_NO_TORCH", "0"}}));
  EXPECT_EQ(option_variables({true, true, true}),
            (Pairs{{"VOZEV_TORCH_UPGRADE", "1"}, {"VOZEV_SKIP_LONG_PATHS", "1"}, {"VOZEV_NO_TORCH", "1"}}));
}

TEST(InstallerCommand, LinuxRunsTheScriptThroughBashWithoutItsStartupFiles) {
  auto command = installer_command("/opt/brix/resources/install.sh");
  EXPECT_EQ(command.program().filename(), "bash");
  EXPECT_TRUE(command.program().is_absolute());
  EXPECT_EQ(command.arguments(),
            (std::vector<std::string>{"--noprofile", "--norc", "/opt/brix/resources/install.sh", "--tauri"}));
}

}  // namespace
}  // namespace rorer_edazuri::install
