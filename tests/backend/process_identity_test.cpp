/*
 * Checks how a process is recognised again later: by the text of its record, by the image it runs
 * and by its use of the managed environment. Record cases write a short file and compare the
 * identity read from it with given live values. The interpreter test starts a real Python child,
 * inspects it while it runs, then kills and reaps it before asking again. Path cases are decided
 * on text alone and need no such files on disk.
 */
#include "app/backend/process_identity.h"

#include <gtest/gtest.h>

#include "app/backend/managed_env_in_use.h"
#include "platform/process.h"
#include "support/process_helpers.h"
#include "support/studio_standin.h"
#include "support/temp_home.h"

namespace rorer_edazuri::process_identity {
namespace {

namespace fs = std::filesystem;

TEST(ProcessIdentity, RecordsAndMatches) {
  testkit::TempDir dir;
  // Each call overwrites the same file and reads it back, so a case is just its text.
  auto record = [&](const std::string& text) {
    testkit::write_file(dir.path() / "r", text);
    return read_process_record(dir.path() / "r");
  };
  auto start = record("x\n1700000000.5\n");
  ASSERT_TRUE(std::holds_alternative<StartTime>(start));
  // The start time on the second line is compared with a tolerance of about one second: against a
  // recorded ...000.5, a live ...001.45 is 0.95 s off and passes, while ...001.55 is 1.05 s off
  // and fails.
  EXPECT_TRUE(identity_matches(start, true, 1700000001.45, std::nullopt));
  EXPECT_FALSE(identity_matches(start, true, 1700000001.55, std::nullopt));
  // With the flag false the live time is not compared, so even 0 passes.
  EXPECT_TRUE(identity_matches(start, false, 0, std::nullopt));
  // A missing second line, an empty one or a number that is not finite gives no identity, and a
  // record without identity rules no process out.
  for (const char* text : {"one line", "x\ninf\n", "x\nnan\n", "x\n\n"}) {
    auto none = record(text);
    EXPECT_TRUE(std::holds_alternative<NoIdentity>(none)) << text;
    EXPECT_TRUE(identity_matches(none, true, 1, std::nullopt));
  }
  // A valid fourth line takes precedence, so the second may be nonsense. Blanks and the carriage
  // return are trimmed and the number is normalised: +0042 becomes 42, which makes a plain text
  // comparison enough.
  auto linux_id = record("x\nwhatever\ny\r\n linux:abcd:+0042 \r\n");
  ASSERT_TRUE(std::holds_alternative<LinuxIdentity>(linux_id));
  EXPECT_EQ(std::get<LinuxIdentity>(linux_id).text, "linux:abcd:42");
  // An unknown live identity passes; a known one must be equal.
  EXPECT_TRUE(identity_matches(linux_id, true, 0, std::nullopt));
  EXPECT_TRUE(identity_matches(linux_id, true, 0, std::string("linux:abcd:42")));
  EXPECT_FALSE(identity_matches(linux_id, true, 0, std::string("linux:abcd:43")));
  // A fourth line with an empty middle part or one part too many is ignored, and the start time on
  // the second line is used.
  EXPECT_TRUE(std::holds_alternative<StartTime>(record("x\n5\ny\nlinux::42\n")));
  EXPECT_TRUE(std::holds_alternative<StartTime>(record("x\n5\ny\nlinux:abcd:42:7\n")));
  EXPECT_TRUE(std::holds_alternative<NoIdentity>(read_process_record(dir.path() / "missing")));
}

TEST(ProcessIdentity, InterpretersOfTheEnvironmentAndClassification) {
  testkit::TempDir studio;
  testkit::write_file(studio.path() / "vozev_studio" / "pyvenv.cfg", "version_info = 3.12.8\n");
  auto missing_base = managed_interpreter_paths(studio.path());
  EXPECT_TRUE(missing_base.base_missing);
  // This pyvenv.cfg names no base interpreter. With the base unknown, an unrelated image is still
  // reported as managed instead of being ruled out.
  EXPECT_EQ(classify_image("/usr/bin/anything", studio.path(), missing_base), InterpreterCheck::ManagedInterpreter);

  testkit::TempDir real;
  testkit::install_standin(real.path());
  auto interpreters = managed_interpreter_paths(real.path());
  EXPECT_FALSE(interpreters.base_missing);
  ASSERT_FALSE(interpreters.paths.empty());
  auto python = testkit::standin_python(real.path());
  auto child = platform::spawn(platform::Command(python).arg("-c").arg("import time; time.sleep(30)"));
  ASSERT_TRUE(child.ok());
  EXPECT_EQ(process_runs_managed_interpreter(child->pid(), real.path(), interpreters),
            InterpreterCheck::ManagedInterpreter)
      << "a venv interpreter runs as its base interpreter";
  auto identity = live_linux_identity(child->pid());
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->rfind("linux:", 0), 0u);

  auto in_use = process::find_processes_using_managed_env(real.path() / "vozev_studio" / "bin" / "vozev");
  ASSERT_FALSE(in_use.ok());
  // The lookup is given the path of the vozev launcher, yet it finds a process running Python: it
  // covers the environment around that path, not just the one file.
  EXPECT_NE(in_use.error().find("(PID " + std::to_string(child->pid()) + "). Stop that process, then retry the update."),
            std::string::npos)
      << in_use.error();
  platform::kill_process_tree(child->pid());
  // A killed child keeps its PID until it is reaped. Only after this wait is the environment free
  // and the process impossible to inspect.
  ASSERT_TRUE(child->wait().ok());
  EXPECT_TRUE(process::find_processes_using_managed_env(real.path() / "vozev_studio" / "bin" / "vozev").ok());
  EXPECT_EQ(process_runs_managed_interpreter(child->pid(), real.path(), interpreters), InterpreterCheck::Uninspectable);

  auto sleeper = platform::spawn(platform::Command("sleep").arg("30"));
  EXPECT_EQ(process_runs_managed_interpreter(sleeper->pid(), real.path(), interpreters), InterpreterCheck::Foreign);
  platform::kill_process_tree(sleeper->pid());
  (void)sleeper->wait();

  // Letter case is ignored for this Windows path. The interpreter list is empty, so the location
  // inside the studio is what decides.
  EXPECT_EQ(classify_image("C:\\USERS\\A\\STUDIO\\VOZEV_STUDIO\\SCRIPTS\\PYTHON.EXE", "C:\\Users\\a\\studio", {}),
            InterpreterCheck::InsideStudio);
  // The verbatim prefix is dropped before comparing, so both spellings name the same file. In the
  // UNC form the two leading backslashes have to be put back.
  ManagedInterpreters verbatim{{fs::path("\\\\?\\C:\\Py\\python.exe")}, false};
  EXPECT_EQ(classify_image("C:\\Py\\python.exe", "D:\\studio", verbatim), InterpreterCheck::ManagedInterpreter);
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\UNC\\server\\share"), "\\\\server\\share");
}

TEST(ManagedEnvInUse, FolderBoundariesAndMissingEnvironment) {
  // Containment goes by whole path components: a folder lies within itself, but vozev_studio2 is
  // outside although its text begins the same way.
  EXPECT_TRUE(process::path_within("/s/vozev_studio/bin/python", "/s/vozev_studio"));
  EXPECT_TRUE(process::path_within("/s/vozev_studio", "/s/vozev_studio"));
  EXPECT_FALSE(process::path_within("/s/vozev_studio2/bin/python", "/s/vozev_studio"));
  EXPECT_FALSE(process::path_within("/s/llama.cpp/server", "/s/vozev_studio"));
  testkit::TempDir dir;
  auto missing = process::find_processes_using_managed_env(dir.path() / "vozev_studio" / "bin" / "vozev");
  ASSERT_FALSE(missing.ok());
  // A lookup that cannot be carried out is an error, not an answer that nothing is in use. A bare
  // name fails with its own text, as it has no folders above it to derive the environment from.
  EXPECT_EQ(missing.error().rfind("Could not resolve managed BRIX Bot path ", 0), 0u);
  EXPECT_EQ(process::find_processes_using_managed_env("vozev").error(),
            "Could not determine the managed BRIX Bot environment for vozev");
}

}  // namespace
}  // namespace rorer_edazuri::process_identity
