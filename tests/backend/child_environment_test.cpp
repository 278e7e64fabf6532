/*
 * Checks which variables are rewritten for a child that works in another folder, so that relative
 * paths keep meaning what they meant in the parent's folder. Most tests hand over a made-up
 * EnvContext with its own variables, folder, home and user, which lets the Windows rules run on
 * another system. The last test goes through managed_cli_context with this process's real
 * environment.
 */
#include "app/backend/child_environment.h"

#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace rorer_edazuri::process {
namespace {

// The examples of the Windows rules: current folder D:\app, home C:\Users\me, user me.
EnvContext windows(std::map<std::string, std::string> env, std::optional<std::string> current = "D:\\app") {
  EnvContext c;
  c.current_dir = std::move(current);
  c.home = "C:\\Users\\me";
  c.user = "me";
  c.style = PathStyle::Windows;
  // The function owns its copy of the map, so it stays valid after the parameter is gone. An unset
  // name gives nullopt, which is different from an empty value.
  c.lookup = [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  return c;
}

// The working folder differs from the current D:\app by default, as otherwise nothing would be
// examined. An error fails the test and gives empty overrides, so the caller's comparison can
// still run.
Overrides overrides_for(std::map<std::string, std::string> env, const std::string& working = "E:\\work",
                        const std::vector<std::string>& own = kStudioHomeEnvVars) {
  auto result = relative_path_env_overrides(working, own, windows(std::move(env)));
  EXPECT_TRUE(result.ok()) << result.error();
  return result ? *result : Overrides{};
}

TEST(ChildEnvironment, WindowsExamples) {
  using O = Overrides;
  EXPECT_EQ(overrides_for({{"HF_HOME", "%LOCALAPPDATA%\\hf"}, {"LOCALAPPDATA", "C:\\L"}}, "D:\\app\\"), O{})
      << "same folder as ours: nothing is examined";
  EXPECT_EQ(overrides_for({{"HF_HOME", "%LOCALAPPDATA%\\hf"}, {"LOCALAPPDATA", "C:\\L"}}),
            (O{{"HF_HOME", "C:\\L\\hf"}}));
  EXPECT_EQ(overrides_for({{"TORCH_HOME", "models\\torch"}}), (O{{"TORCH_HOME", "D:\\app\\models\\torch"}}));
  // An absolute path needs no override, even with blanks around it.
  EXPECT_EQ(overrides_for({{"TORCH_HOME", "  C:\\cache  "}}), O{});
  EXPECT_EQ(overrides_for({{"TORCH_HOME", "~\\torch"}}), (O{{"TORCH_HOME", "C:\\Users\\me\\torch"}}));
  // A path that starts at the root lacks only its drive, which it takes from the current folder.
  EXPECT_EQ(overrides_for({{"TORCH_HOME", "\\cache"}}), (O{{"TORCH_HOME", "D:\\cache"}}));
  // PYTHONPATH is resolved entry by entry. The empty entry between the two semicolons means the
  // current folder and becomes D:\app.
  EXPECT_EQ(overrides_for({{"PYTHONPATH", "lib;;C:\\x"}}), (O{{"PYTHONPATH", "D:\\app\\lib;D:\\app;C:\\x"}}));
  // In PYTHONPATH a tilde is an ordinary folder name, unlike in TORCH_HOME above.
  EXPECT_EQ(overrides_for({{"PYTHONPATH", "~\\lib"}}), (O{{"PYTHONPATH", "D:\\app\\~\\lib"}}));
  // A 1 is kept as it is, alone or as an entry of a list, while weights next to it is resolved as
  // a path.
  EXPECT_EQ(overrides_for({{"VOZEV_ALLOW_LOCAL_PREQUANT_PATH", "1"}}), O{});
  EXPECT_EQ(overrides_for({{"VOZEV_ALLOW_LOCAL_PREQUANT_PATH", "weights;1"}}),
            (O{{"VOZEV_ALLOW_LOCAL_PREQUANT_PATH", "D:\\app\\weights;1"}}));
  EXPECT_EQ(overrides_for({{"MLX_HOSTFILE", "[\"host1\"]"}}), O{});
  EXPECT_EQ(overrides_for({{"STUDIO_LOCAL_REPO", "repo"}}), O{}) << "one of the child's own names";
  // With an empty list of own names the same variable is treated like any other and resolved.
  EXPECT_EQ(overrides_for({{"STUDIO_LOCAL_REPO", "repo"}}, "E:\\work", {}), (O{{"STUDIO_LOCAL_REPO", "D:\\app\\repo"}}));
  EXPECT_EQ(overrides_for({{"PYTHONPATH", "lib"}}, "E:\\work", kUpdateStudioHomeEnvVars), O{});
  EXPECT_EQ(overrides_for({{"HF_HOME", "%B%"}}), (O{{"HF_HOME", "D:\\app\\%B%"}}))
      << "an unset reference stays and is a relative folder name";

  // References are expanded once: %A% becomes %B%, and B is set, so the result still holds a live
  // reference and is refused. In the case above B is unset and the text stays as a folder name.
  auto twice = relative_path_env_overrides("E:\\w", kStudioHomeEnvVars,
                                           windows({{"HF_HOME", "%A%"}, {"A", "%B%"}, {"B", "C:\\x"}}));
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error(), "HF_HOME does not expand to one folder");
  auto long_value = relative_path_env_overrides("E:\\w", kStudioHomeEnvVars,
                                                windows({{"TORCH_HOME", std::string(32760, 'a')}}));
  ASSERT_FALSE(long_value.ok());
  EXPECT_EQ(long_value.error(), "TORCH_HOME does not fit in an environment variable once it names its folder in full");
}

// Without a current folder there is nothing to resolve against, so absolute values pass and a
// value that would need the folder is an error.
TEST(ChildEnvironment, CurrentFolderGoneOnlyChecks) {
  auto check = [](std::map<std::string, std::string> env) {
    return relative_path_env_overrides("E:\\w", kStudioHomeEnvVars, windows(std::move(env), std::nullopt));
  };
  auto fine = check({{"TORCH_HOME", "C:\\abs"}});
  ASSERT_TRUE(fine.ok());
  EXPECT_TRUE(fine->empty());
  auto relative = check({{"TORCH_HOME", "models"}});
  ASSERT_FALSE(relative.ok());
  EXPECT_EQ(relative.error(), "TORCH_HOME is relative and the directory it was written against is gone");
  // An empty entry stands for the lost folder itself and so gets a message of its own.
  auto empty_entry = check({{"PYTHONPATH", "C:\\a;;C:\\b"}});
  ASSERT_FALSE(empty_entry.ok());
  EXPECT_EQ(empty_entry.error(), "PYTHONPATH names the directory it was written against, which is gone");
}

TEST(ChildEnvironment, TextRules) {
  EXPECT_EQ(expand_tilde("~", "C:\\Users\\me", "me"), "C:\\Users\\me");
  EXPECT_EQ(expand_tilde("~/models", "C:\\Users\\me", "me"), "C:\\Users\\me/models");
  // The user's own name gives the home folder, and another name the folder beside it. Without a
  // known user the two cannot be told apart, so the text stays.
  EXPECT_EQ(expand_tilde("~me\\x", "C:\\Users\\me", "me"), "C:\\Users\\me\\x");
  EXPECT_EQ(expand_tilde("~bob\\x", "C:\\Users\\me", "me"), "C:\\Users\\bob\\x");
  EXPECT_EQ(expand_tilde("~bob\\x", "C:\\Users\\me", std::nullopt), "~bob\\x");
  auto ctx = windows({{"A", "1"}, {"B-C", "2"}});
  // From left to right: %% gives one percent sign, an unset name stays, and a hyphen belongs to
  // the name, so $B-C gives 2. $$ gives one dollar sign, text in single quotes is left alone, and
  // so is a percent sign that is not closed.
  EXPECT_EQ(expand_env_refs("%A%|%%|%NOPE%|${A}|$A|$B-C|$$|$|'$A'|%open", ctx), "1|%|%NOPE%|1|1|2|$|$|'$A'|%open");
  EXPECT_EQ(expand_env_refs("${A", ctx), "${A");
  // A rooted path without a drive and a drive without a root both still depend on a current
  // folder, so neither is absolute.
  for (const auto& [text, absolute] : std::vector<std::pair<std::string, bool>>{
           {"C:\\x", true}, {"c:/x", true}, {"\\\\server\\share", true}, {"//server/share", true},
           {"\\\\?\\C:\\x", true}, {"\\\\?\\UNC\\s\\x", true}, {"\\x", false}, {"C:x", false}, {"x", false}}) {
    EXPECT_EQ(is_absolute_path_text(text, PathStyle::Windows), absolute) << text;
  }
  EXPECT_TRUE(is_absolute_path_text("/x", PathStyle::Posix));
  EXPECT_FALSE(is_absolute_path_text("x/y", PathStyle::Posix));
  // D: is the current folder's drive, so sub is joined to that folder; for another drive it is
  // taken from the drive's root.
  EXPECT_EQ(*resolve_relative_value("D:\\app", "N", "D:sub", PathStyle::Windows), "D:\\app\\sub");
  EXPECT_EQ(*resolve_relative_value("D:\\app", "N", "E:sub", PathStyle::Windows), "E:\\sub");
}

// The command is never run; the test reads the environment and the folder it would start with.
TEST(ChildEnvironment, CommandGetsTheManagedContextInThisProcess) {
  testkit::TempHome home;
  testkit::TempDir work;
  std::error_code ec;
  auto current = std::filesystem::current_path();
  home.env().set("TORCH_HOME", "models/torch");
  // Here the separator is a colon, and the empty entry again becomes the current folder.
  home.env().set("PYTHONPATH", "lib::/abs");
  // Set in this process but kept from the child, which the check for nullopt below shows.
  home.env().set("VOZEV_HOME", "/somewhere");
  home.env().set("HF_HOME", "~/hf");
  platform::Command command("/bin/true");
  ASSERT_TRUE(managed_cli_context(command, work.path().string()).ok());
  EXPECT_EQ(command.effective_env("TORCH_HOME"), (current / "models/torch").string());
  EXPECT_EQ(command.effective_env("PYTHONPATH"), (current / "lib").string() + ":" + current.string() + ":/abs");
  EXPECT_EQ(command.effective_env("HF_HOME"), (home.home() / "hf").string());
  EXPECT_EQ(command.effective_env("VOZEV_HOME"), std::nullopt);
  EXPECT_EQ(command.effective_env("RORER_EDAZURI_MANAGED"), "1");
  EXPECT_EQ(command.working_dir(), work.path());
  EXPECT_TRUE(std::holds_alternative<ManagedChildEnvReady>(managed_child_env()));
}

}  // namespace
}  // namespace rorer_edazuri::process
