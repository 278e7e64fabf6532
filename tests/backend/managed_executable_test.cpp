/*
 * Covers how a managed executable is found, how a Python launch is built from it, and which
 * folders may serve as home or working directory. A path from find_managed_executable feeds
 * build_python_launch, which looks for the interpreter beside it and puts the bootstrap and the
 * caller's arguments on the command line. One test really runs such a launch with a competing
 * package in the child's folder. The folder tests compare Windows paths as text, so they need no
 * Windows system, while the others work on temporary directories and on the process-wide current
 * folder.
 */
#include "app/backend/managed_executable.h"

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/process_helpers.h"
#include "support/temp_home.h"

namespace rorer_edazuri::process {
namespace {

namespace fs = std::filesystem;

// The blocks place files in two candidate environments, vozev_studio and .venv, and change what is
// present to show which evidence wins. The layout argument selects Scripts with .exe names or bin
// without them, so both layouts are tested on one platform.
TEST(ManagedExecutable, PassesDecideInOrder) {
  const auto& win = platform::kWindowsVenv;
  auto touch = [](const fs::path& p) { testkit::write_file(p, ""); };
  {
    testkit::TempDir s;
    touch(s.path() / "vozev_studio/Scripts/vozev.exe");
    touch(s.path() / "vozev_studio/Scripts/python.exe");
    touch(s.path() / ".venv/Scripts/vozev.exe");
    touch(s.path() / ".venv/Scripts/python.exe");
    // Both environments are complete, so the tie goes to vozev_studio.
    EXPECT_EQ(find_managed_executable(s.path(), win), s.path() / "vozev_studio/Scripts/vozev.exe");
  }
  {
    testkit::TempDir s;
    // The preferred folder holds just an interpreter here, which is weaker evidence than the
    // interpreter and executable together in .venv.
    touch(s.path() / "vozev_studio/Scripts/python.exe");
    touch(s.path() / ".venv/Scripts/python.exe");
    touch(s.path() / ".venv/Scripts/vozev.exe");
    EXPECT_EQ(find_managed_executable(s.path(), win), s.path() / ".venv/Scripts/vozev.exe") << "pass 1 beats pass 3";
  }
  {
    testkit::TempDir s;
    touch(s.path() / "vozev_studio/Scripts/python.exe");
    touch(s.path() / ".venv/Scripts/python.exe");
    // Neither environment has vozev.exe, so the package metadata decides for .venv. The path
    // returned below names an executable that does not exist on disk.
    fs::create_directories(s.path() / ".venv/Lib/site-packages/vozev-1.2.dist-info");
    EXPECT_EQ(find_managed_executable(s.path(), win), s.path() / ".venv/Scripts/vozev.exe");
  }
  {
    testkit::TempDir s;
    touch(s.path() / ".venv/bin/python");
    // The POSIX counterpart: a package folder under the versioned Python directory counts as
    // evidence, without any dist-info beside it.
    fs::create_directories(s.path() / ".venv/lib/python3.11/site-packages/vozev_cli");
    touch(s.path() / "vozev_studio/bin/python");
    EXPECT_EQ(find_managed_executable(s.path(), platform::kPosixVenv), s.path() / ".venv/bin/vozev");
  }
  {
    testkit::TempDir s;
    // An executable without an interpreter is still found; the failure comes later, when
    // build_python_launch looks for python in the same folder.
    touch(s.path() / ".venv/bin/vozev");
    auto found = find_managed_executable(s.path(), platform::kPosixVenv);
    ASSERT_TRUE(found.has_value());
    auto launch = build_python_launch(*found, {"x"}, false, platform::kPosixVenv);
    ASSERT_FALSE(launch.ok());
    EXPECT_EQ(launch.error(), "Managed Python interpreter not found beside BRIX Bot: " +
                                  (s.path() / ".venv/bin/python").string());
    touch(s.path() / ".venv/bin/python");
    auto isolated = build_python_launch(*found, {"a", "b"}, true, platform::kPosixVenv);
    ASSERT_TRUE(isolated.ok());
    EXPECT_EQ(isolated->args, (std::vector<std::string>{"-X", "utf8", "-I", "-c", std::string(kBootstrap), "a", "b"}));
    // Without isolation and caller arguments four remain: -X, utf8, -c and the bootstrap.
    // Isolation adds -I as a fifth, ahead of -c.
    EXPECT_EQ(build_python_launch(*found, {}, false, platform::kPosixVenv)->args.size(), 4u);
  }
  testkit::TempDir empty;
  EXPECT_EQ(find_managed_executable(empty.path()), std::nullopt);
  // A bare name has no folder in which to look for the interpreter, so this is an error and not a
  // search through PATH.
  EXPECT_EQ(build_python_launch("vozev", {}, false).error(), "Managed BRIX Bot executable has no parent directory.");
}

// The launch runs the studio's command line under the name "vozev" with the caller's arguments,
// and never a package of the same name that lies in the folder the child starts in.
TEST(ManagedExecutable, TheLaunchRunsTheStudioNeverAPackageOfTheWorkingFolder) {
  testkit::TempDir s;
  fs::create_directories(s.path() / ".venv/bin");
  // The launch needs an interpreter that really runs at the expected place, so the system's Python
  // is linked there.
  fs::create_symlink("/usr/bin/python3", s.path() / ".venv/bin/python");
  // The studio's package, found on the module path: it shows how it was called and exits with 7.
  testkit::write_file(s.path() / "site/vozev/__init__.py", "import sys\ndef app():\n    print(sys.argv)\n    return 7\n");
  // A package planted where the child starts; importing it leaves a mark.
  const fs::path work = s.path() / "work";
  testkit::write_file(work / "vozev/__init__.py", "open('planted-ran', 'w').close()\ndef app():\n    return 0\n");
  struct Case {
    bool isolated;
    int code;
    std::string out;
  };
  const Case cases[] = {
      {false, 7, "['vozev', 'serve', '--port=1']\n"},
      // Isolated, the module path of the environment is ignored too: nothing called vozev is found.
      {true, 1, ""},
  };
  for (const auto& c : cases) {
    // No file is created at .venv/bin/vozev: the path just leads to the python beside it.
    auto launch = build_python_launch(s.path() / ".venv/bin/vozev", {"serve", "--port=1"}, c.isolated, platform::kPosixVenv);
    ASSERT_TRUE(launch.ok()) << launch.error();
    platform::Command command(launch->program);
    // With -c, Python normally puts the current folder on its module path. PYTHONSAFEPATH would
    // switch that off, and an inherited value would let the test pass without any help from the
    // launch, so it is removed.
    command.args(launch->args)
        .current_dir(work)
        .env("PYTHONPATH", (s.path() / "site").string())
        .env_remove("PYTHONSAFEPATH")
        .stdout_mode(platform::Stdio::Pipe)
        .stderr_mode(platform::Stdio::Null);
    auto child = platform::spawn(command);
    ASSERT_TRUE(child.ok()) << child.error();
    base::UniqueFd out = child->take_stdout();
    // Output is read to its end before waiting, so the child cannot stall on a full pipe.
    EXPECT_EQ(testkit::read_all(out.get(), std::chrono::seconds(60)), c.out) << "isolated: " << c.isolated;
    auto status = child->wait();
    ASSERT_TRUE(status.ok()) << status.error();
    // The 7 returned by app() has to travel through the bootstrap to the exit status. In the
    // isolated case the failed import ends Python with 1, and its traceback goes to the null
    // stderr.
    EXPECT_EQ(status->code, std::optional<int>(c.code)) << "isolated: " << c.isolated;
    EXPECT_FALSE(fs::exists(work / "planted-ran")) << "isolated: " << c.isolated;
  }
}

TEST(ManagedExecutable, Containment) {
  std::vector<std::string> windows = {"C:\\Windows\\System32", "C:\\Windows\\SysWOW64"};
  // Letter case, slash direction and a trailing separator make no difference to the comparison.
  EXPECT_TRUE(is_within_any("C:/WINDOWS/system32/", windows));
  EXPECT_FALSE(is_within_any("C:\\Windows\\Temp", windows));
  // A shared text prefix is not enough: the match must end at a folder boundary, so System32Extra
  // is outside System32.
  EXPECT_FALSE(is_within_any("C:\\Windows\\System32Extra", windows));
  EXPECT_TRUE(is_within_any("\\\\?\\C:\\Windows\\System32\\drivers", windows));
  EXPECT_FALSE(is_within_any("C:\\anything", {"c:"})) << "a bare drive contains nothing";
  // The verbatim UNC prefix becomes the two leading backslashes of an ordinary share path, the
  // text is lowercased and the final separator is dropped.
  EXPECT_EQ(normalized_path_text("\\\\?\\UNC\\Server\\Share\\"), "\\\\server\\share");

  SystemFolders system{{"C:\\Windows"}, {}};
  EXPECT_EQ(check_home_reachable(fs::path("C:\\Windows\\Profiles\\u"), system, false).error(),
            "Home directory C:\\Windows\\Profiles\\u is inside the Windows directory");
  EXPECT_EQ(check_home_reachable(std::nullopt, system, false).error(), "Could not determine the home directory");
  testkit::TempDir dir;
  // A home that does not exist is reported and left uncreated; the check after the message
  // confirms that.
  auto missing = ensure_app_root_dir(dir.path() / "nobody", system_folders(), true);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Home directory " + (dir.path() / "nobody").string() + " is not reachable");
  EXPECT_FALSE(fs::exists(dir.path() / "nobody"));
  EXPECT_EQ(ensure_app_root_dir(dir.path(), system_folders(), true).value(), dir.path() / ".vozev-ai");
  // A plain file occupies the name meant for the application folder, so the folder can be neither
  // used nor created.
  testkit::write_file(dir.path() / "f" / ".vozev-ai", "");
  EXPECT_EQ(ensure_app_root_dir(dir.path() / "f", system_folders(), true).error(),
            (dir.path() / "f" / ".vozev-ai").string() + " is not a directory");
}

TEST(ManagedExecutable, WorkingDirectoryAvoidsSystemFoldersAndTheAppImage) {
  testkit::TempHome home;
  // The current folder belongs to the whole process, so it is saved here and put back at the end
  // for the tests that follow.
  auto saved = fs::current_path();
  fs::current_path("/proc");
  EXPECT_EQ(resolve_working_directory().value(), home.home() / ".vozev-ai");
  fs::current_path(home.home());
  EXPECT_EQ(resolve_working_directory().value(), home.home());
  struct Row {
    std::string appdir;
    bool current_folder_kept;
  };
  std::string h = home.home().string();
  // The current folder is the home in all rows, so it is given up just when APPDIR equals or
  // contains it. Trailing slashes and "/./" still name the home and "/" contains it. A subfolder
  // does not contain its parent, and h + "x" merely shares its first characters.
  for (const Row& row : {Row{h, false}, Row{h + "/", false}, Row{h + "//", false}, Row{h + "/./", false},
                         Row{(home.home() / "sub").string(), true}, Row{h + "x", true}, Row{"/", false}}) {
    home.env().set("APPDIR", row.appdir);
    EXPECT_EQ(resolve_working_directory().value(), row.current_folder_kept ? home.home() : home.home() / ".vozev-ai")
        << row.appdir;
  }
  fs::current_path(saved);
}

}  // namespace
}  // namespace rorer_edazuri::process
