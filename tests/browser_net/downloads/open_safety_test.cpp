// Opening a downloaded file never runs code: real files with real names, bytes and permissions,
// judged by the gate and handed to a recording opener; revealing stays allowed for all of them.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/browser_net/downloads/open_safety.h"
#include "app/native/native_intents.h"
#include "host/headless/headless_backend.h"
#include "support/capture_log.h"
#include "support/small_disk.h"
#include "support/temp_home.h"

namespace rorer_edazuri::browser_downloads {
namespace {

namespace fs = std::filesystem;

constexpr char kElfStart[] = "\x7f" "ELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x3e\x00";

struct OpenCase {
  std::string name;
  std::string content;
  fs::perms mode;
  // What the log line of the refusal names as its cause; empty for a file that opens.
  std::string cause;
};

fs::path write_file(const fs::path& dir, const OpenCase& c) {
  const fs::path path = dir / c.name;
  std::ofstream(path, std::ios::binary) << c.content;
  fs::permissions(path, c.mode);
  return path;
}

TEST(OpenSafety, OpensDocumentsAndRefusesEveryKindOfProgram) {
  constexpr auto kPlain = fs::perms(0644);
  const std::string elf(kElfStart, sizeof kElfStart - 1);
  const std::string name = "its name ends in a program or script extension";
  const std::string executable = "it is marked executable";
  const std::string start = "it starts as a program or a script does";
  const std::string type = "its content type is ";
  const OpenCase cases[] = {
      // The extension list, read as Windows reads names.
      {"Setup.EXE", "MZ", kPlain, name},
      {"tool.Ps1", "Write-Host hi", kPlain, name},
      {"archive.zip.js", "alert(1)", kPlain, name},
      {"invoice.pdf.exe  ", "%PDF-1.4", kPlain, name},
      {"run.sh", "echo hi", kPlain, name},
      {"x.desktop", "words", kPlain, name},
      {"a.AppImage", "words", kPlain, name},
      {"a.jar", "PK\x03\x04", kPlain, name},
      {"x.\xC5\xBFh", "echo hi", kPlain, name},  // the long s upper-cases to S
      {".sh", "echo hi", kPlain, name},         // a name that starts with its only dot
      // What the file is, whatever its name.
      {"program", elf, kPlain, start},
      {"script", "#!/bin/sh\necho hi\n", kPlain, start},
      {"tool", "plain words\n", fs::perms(0755), executable},
      {"shared.txt", "plain words\n", fs::perms(0641), executable},  // others may execute it
      {"installer", "MZ\x90\x03", kPlain, type},
      {"old.kdelnk", "[KDE Desktop Entry]\nExec=sh\n", kPlain, type},
      {"module.mjs", "export {}", kPlain, type},
      {"build.pl", "print 1;\n", kPlain, type},
      {"task.rb", "puts 1\n", kPlain, type},
      // Documents.
      {"report.PDF", "%PDF-1.4\n", kPlain, ""},
      {"README", "Read me first.\n", kPlain, ""},
      {"notes.", "Some notes.\n", kPlain, ""},
      {".bashrc", "alias ll='ls -l'\n", kPlain, ""},
      {"data.json", "{\"a\": 1}\n", kPlain, ""},
      {"photo.png", "\x89PNG\r\n\x1a\n", kPlain, ""},
  };
  testkit::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = write_file(dir.path(), c);
    host::headless::RecordingOpener opener;
    testkit::CapturedLog log;
    auto opened = open_without_running(opener, path);
    if (!c.cause.empty()) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), kProgramRefusedText);
      // One line for the support report, naming the file and what refused it.
      EXPECT_EQ(log.messages().size(), 1u);
      EXPECT_TRUE(log.contains(log::Level::Info, "Refused to open " + path.string() + ": " + c.cause))
          << testing::PrintToString(log.messages());
      EXPECT_TRUE(opener.requests().empty());
      // The user may still run it from its folder.
      ASSERT_TRUE(native_intents::reveal_path(opener, path));
      EXPECT_EQ(opener.requests(), std::vector<std::string>{"reveal " + path.string()});
    } else {
      ASSERT_TRUE(opened) << opened.error();
      EXPECT_EQ(opener.requests(), std::vector<std::string>{"path " + path.string()});
    }
  }
}

TEST(OpenSafety, ExtensionRuleReadsOnlyTheLastName) {
  EXPECT_FALSE(is_program_or_script("/downloads/"));
  EXPECT_FALSE(is_program_or_script("/downloads/setup.exe/report"));
  EXPECT_TRUE(is_program_or_script("/downloads/report/setup.exe. . "));
  // Full mapping: the ligature "ﬆ" upper-cases to "ST", so "x.mﬆ" is x.mst.
  EXPECT_TRUE(is_program_or_script("x.m\xEF\xAC\x86"));
}

TEST(OpenSafety, FolderOpensAndWhatCannotBeReadIsNotOpened) {
  testkit::TempDir dir;
  host::headless::RecordingOpener opener;
  // A folder's execute bit only lets it be entered; it opens in the file manager.
  const fs::path folder = dir.path() / "photos";
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms(0755));
  ASSERT_TRUE(open_without_running(opener, folder));
  // A named pipe is never opened, by the gate or the desktop: nothing may block on its writer.
  const fs::path pipe = dir.path() / "stream";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  EXPECT_FALSE(open_without_running(opener, pipe));
  EXPECT_FALSE(open_without_running(opener, dir.path() / "missing.pdf"));
  EXPECT_EQ(opener.requests(), std::vector<std::string>{"path " + folder.string()});
}

// A download folder on a USB stick: FAT keeps no permissions, so its mount shows every file as
// executable. There the execute bit says nothing; documents open, and programs are still told by
// their name and their content.
TEST(OpenSafety, OnADiskThatKeepsNoPermissionsOnlyNameAndContentCount) {
  testkit::TempDir dir;
  std::string why;
  auto disk = testkit::SmallDisk::mount_fat(dir.path() / "stick", dir.path() / "stick.img", 8u << 20, why);
  if (!disk) GTEST_SKIP() << why;
  const std::string elf(kElfStart, sizeof kElfStart - 1);
  const OpenCase cases[] = {
      {"report.pdf", "%PDF-1.4\n", fs::perms(0644), ""},
      {"README", "Read me first.\n", fs::perms(0644), ""},
      {"program", elf, fs::perms(0644), "it starts as a program"},
      {"script", "#!/bin/sh\necho hi\n", fs::perms(0644), "it starts as a program"},
      {"run.sh", "echo hi", fs::perms(0644), "its name ends in a program"},
      {"x.desktop", "[Desktop Entry]\nExec=sh\n", fs::perms(0644), "its name ends in a program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = disk->path() / c.name;
    std::ofstream(path, std::ios::binary) << c.content;
    // The mount decides: the file shows an execute bit whatever is asked for it.
    ASSERT_NE(fs::status(path).permissions() & fs::perms::owner_exec, fs::perms::none);
    host::headless::RecordingOpener opener;
    testkit::CapturedLog log;
    auto opened = open_without_running(opener, path);
    if (!c.cause.empty()) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), kProgramRefusedText);
      EXPECT_TRUE(log.contains("Refused to open " + path.string() + ": " + c.cause))
          << testing::PrintToString(log.messages());
    } else {
      ASSERT_TRUE(opened) << opened.error();
      EXPECT_EQ(opener.requests(), std::vector<std::string>{"path " + path.string()});
    }
  }
}

}  // namespace
}  // namespace rorer_edazuri::browser_downloads
