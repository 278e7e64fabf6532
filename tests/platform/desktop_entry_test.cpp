// Desktop entries: the quoting of Exec values as desktops read them back, and the user's link
// handler registration in mimeapps.list, which must keep every other line of that shared file.

#include <gtest/gtest.h>

#include "base/fs.h"
#include "platform/desktop_entry.h"
#include "platform/desktop_integration.h"
#include "support/temp_home.h"

namespace rorer_edazuri {
namespace {

using platform::LaunchCommand;

TEST(DesktopEntry, ExecValuesQuoteWhatTheDesktopWouldSplitAndReadBackWhole) {
  struct Case {
    LaunchCommand command;
    std::string exec;
  };
  const std::vector<Case> cases = {
      {{"/opt/brix/brix-bot", {"--hidden"}}, R"("/opt/brix/brix-bot" --hidden)"},
      {{"/opt/BRIX Bot/brix-bot", {"%u"}}, R"("/opt/BRIX Bot/brix-bot" %u)"},
      {{"/home/a\"b/$x`y`/brix", {"two words", ""}}, R"("/home/a\\"b/\\$x\\`y\\`/brix" "two words" "")"},
      {{"/odd\\dir/100%/brix", {"50%"}}, R"("/odd\\\\dir/100%%/brix" 50%%)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exec);
    EXPECT_EQ(platform::desktop_exec_value(c.command), c.exec);
    auto words = platform::parse_desktop_exec_value(c.exec);
    ASSERT_TRUE(words.ok()) << words.error();
    std::vector<std::string> expected = {c.command.program.string()};
    expected.insert(expected.end(), c.command.args.begin(), c.command.args.end());
    EXPECT_EQ(*words, expected);
  }
  // Where xdg-open runs the entry, the program is quoted only when it must be.
  EXPECT_EQ(platform::desktop_exec_value({"/opt/brix/brix-bot", {"%u"}}, platform::ProgramQuoting::when_needed),
            "/opt/brix/brix-bot %u");
  EXPECT_EQ(platform::desktop_exec_value({"/opt/BRIX Bot/brix-bot", {"%u"}}, platform::ProgramQuoting::when_needed),
            R"("/opt/BRIX Bot/brix-bot" %u)");
  EXPECT_FALSE(platform::parse_desktop_exec_value(R"("/opt/brix --hidden)").ok());
  EXPECT_FALSE(platform::parse_desktop_exec_value("   ").ok());
}

TEST(DesktopEntry, LinkHandlerBecomesTheDefaultAndKeepsTheRestOfMimeapps) {
  testkit::TempHome home;
  const auto list = home.config_dir() / "mimeapps.list";
  testkit::write_file(list,
                      "[Added Associations]\n"
                      "x-scheme-handler/vozev=dev.pelmo.vozev-url-handler.desktop;\n"
                      "\n"
                      "[Default Applications]\n"
                      "text/html=firefox.desktop\n"
                      "x-scheme-handler/vozev=old.desktop;\n"
                      "\n"
                      "[Removed Associations]\n"
                      "image/png=gimp.desktop;\n");
  platform::SchemeHandler handler{"dev.pelmo.vozev-url-handler", "BRIX Bot", {"/opt/BRIX Bot/brix-bot", {"%u"}}, {"vozev"}};
  EXPECT_FALSE(platform::scheme_handler_registered(handler));
  ASSERT_TRUE(platform::register_scheme_handler(handler).ok());
  EXPECT_TRUE(platform::scheme_handler_registered(handler));
  EXPECT_EQ(testkit::read_file(list),
            "[Added Associations]\n"
            "x-scheme-handler/vozev=dev.pelmo.vozev-url-handler.desktop;\n"
            "\n"
            "[Default Applications]\n"
            "text/html=firefox.desktop\n"
            "x-scheme-handler/vozev=dev.pelmo.vozev-url-handler.desktop;\n"
            "\n"
            "[Removed Associations]\n"
            "image/png=gimp.desktop;\n");
  auto entry = platform::desktop_entry_values(
      testkit::read_file(home.data_dir() / "applications" / "dev.pelmo.vozev-url-handler.desktop"));
  EXPECT_EQ(entry["MimeType"], "x-scheme-handler/vozev;");
  EXPECT_EQ(entry["Exec"], R"("/opt/BRIX Bot/brix-bot" %u)");
  EXPECT_EQ(entry["NoDisplay"], "true");

  // Without a file, or without the group, the group is made.
  std::filesystem::remove(list);
  ASSERT_TRUE(platform::register_scheme_handler(handler).ok());
  EXPECT_EQ(testkit::read_file(list),
            "[Default Applications]\nx-scheme-handler/vozev=dev.pelmo.vozev-url-handler.desktop;\n");
  testkit::write_file(list, "[Added Associations]\ntext/plain=gedit.desktop;\n");
  ASSERT_TRUE(platform::register_scheme_handler(handler).ok());
  EXPECT_EQ(testkit::read_file(list),
            "[Added Associations]\ntext/plain=gedit.desktop;\n\n"
            "[Default Applications]\nx-scheme-handler/vozev=dev.pelmo.vozev-url-handler.desktop;\n");
  EXPECT_EQ(platform::default_handler("x-scheme-handler/vozev").value(), "dev.pelmo.vozev-url-handler.desktop");
}

}  // namespace
}  // namespace rorer_edazuri
