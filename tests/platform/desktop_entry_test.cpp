// Desktop entries: the quoting of Exec values as desktops read them back, and the user's link
// handler registration in mimeapps.list, which must keep every other line of that shared file.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/fs.h"
#include "platform/desktop_entry.h"
#include "platform/desktop_integration.h"
#include "support/temp_home.h"

namespace rorer_edazuri {
namespace {

using platform::LaunchCommand;

// Each row is checked in both directions: the command must be written as the given Exec text, and
// that text must parse back to the same program and arguments. A change to the quoting therefore
// needs its counterpart in the parser.
TEST(DesktopEntry, ExecValuesQuoteWhatTheDesktopWouldSplitAndReadBackWhole) {
  struct Case {
    LaunchCommand command;
    std::string exec;
  };
  // The expected texts carry two layers of escaping. A double quote, dollar sign, backtick or
  // backslash first gets a backslash inside the quotes, then each backslash is doubled because the
  // value is a desktop entry string. So one quote in a path ends up behind two backslashes, and
  // one backslash becomes four. A percent sign is doubled even outside quotes, 50% giving 50%%,
  // while the field code %u stays as it is. An empty argument has to be written as a pair of
  // quotes, or it would vanish on reading.
  const std::vector<Case> cases = {
      {{"/opt/brix/brix-bot", {"--hidden"}}, R"("/opt/brix/brix-bot" --hidden)"},
      {{"/opt/BRIX Bot/brix-bot", {"%u"}}, R"("/opt/BRIX Bot/brix-bot" %u)"},
      {{"/home/a\"b/$x`y`/brix", {"two words", ""}}, R"("/home/a\\"b/\\$x\\`y\\`/brix" "two words" "")"},
      {{"/odd\\dir/100%/brix", {"50%"}}, R"("/odd\\\\dir/100%%/brix" 50%%)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exec);
    // Without a quoting argument the program is put in quotes even when it has no space, as in the
    // first row, while --hidden and %u stay bare.
    EXPECT_EQ(platform::desktop_exec_value(c.command), c.exec);
    auto words = platform::parse_desktop_exec_value(c.exec);
    ASSERT_TRUE(words.ok()) << words.error();
    // The parser returns one flat list with the program as its first word, so the expected list is
    // built the same way.
    std::vector<std::string> expected = {c.command.program.string()};
    expected.insert(expected.end(), c.command.args.begin(), c.command.args.end());
    EXPECT_EQ(*words, expected);
  }
  // Where xdg-open runs the entry, the program is quoted only when it must be.
  EXPECT_EQ(platform::desktop_exec_value({"/opt/brix/brix-bot", {"%u"}}, platform::ProgramQuoting::when_needed),
            "/opt/brix/brix-bot %u");
  EXPECT_EQ(platform::desktop_exec_value({"/opt/BRIX Bot/brix-bot", {"%u"}}, platform::ProgramQuoting::when_needed),
            R"("/opt/BRIX Bot/brix-bot" %u)");
  // A quote that never closes is an error, not a word running to the end of the value.
  EXPECT_FALSE(platform::parse_desktop_exec_value(R"("/opt/brix --hidden)").ok());
  // A value of blanks alone names no program, which is an error too and not an empty list.
  EXPECT_FALSE(platform::parse_desktop_exec_value("   ").ok());
}

TEST(DesktopEntry, LinkHandlerBecomesTheDefaultAndKeepsTheRestOfMimeapps) {
  testkit::TempHome home;
  const auto list = home.config_dir() / "mimeapps.list";
  // The handler is already named under Added Associations while the default is another entry. The
  // same key in two groups shows that the edit must go by group and not take the first line that
  // matches.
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
  // An added association does not make the handler registered: the default still names
  // old.desktop, and this test has not yet had an entry written for the handler.
  EXPECT_FALSE(platform::scheme_handler_registered(handler));
  ASSERT_TRUE(platform::register_scheme_handler(handler).ok());
  EXPECT_TRUE(platform::scheme_handler_registered(handler));
  // The whole text is compared, so the default must change in its own place, with the order, the
  // blank lines and the other groups untouched.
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
  // Registration also writes the entry that the list refers to. Its file name is the handler's id
  // with .desktop added, the same name that stands in mimeapps.list.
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
  // This list has groups but no Default Applications. The new group goes at the end, set off by
  // one blank line, where the file made from nothing above starts with the group itself.
  testkit::write_file(list, "[Added Associations]\ntext/plain=gedit.desktop;\n");
  ASSERT_TRUE(platform::register_scheme_handler(handler).ok());
  EXPECT_EQ(testkit::read_file(list),
            "[Added Associations]\ntext/plain=gedit.desktop;\n\n"
            "[Default Applications]\nx-scheme-handler/vozev=dev.pelmo.vozev-url-handler.desktop;\n");
  // The value is handed back without the semicolon that ends it in the file.
  EXPECT_EQ(platform::default_handler("x-scheme-handler/vozev").value(), "dev.pelmo.vozev-url-handler.desktop");
}

// mimeapps.list kept as a link: the link stays and the file it leads to gets the default, written
// in that file's folder; a link that cannot be followed to a file of the user's is left alone.
TEST(DesktopEntry, AListKeptAsALinkIsWrittenThroughOrLeftAloneWithTheReason) {
  namespace fs = std::filesystem;
  const platform::SchemeHandler handler{
      "dev.pelmo.vozev-url-handler", "BRIX Bot", {"/opt/brix/brix-bot", {"%u"}}, {"vozev"}};
  const std::string before = "[Default Applications]\ntext/html=firefox.desktop\n";
  // The group exists but has no line for the scheme, so the new line is added after the group's
  // last one instead of replacing anything.
  const std::string after = before + "x-scheme-handler/vozev=dev.pelmo.vozev-url-handler.desktop;\n";
  enum class Link { absolute, relative, chained, dangling, to_folder, to_another_users_file, out_of_home };
  struct Case {
    const char* name;
    Link link;
    const char* reason;  // empty: the target is written
  };
  const std::vector<Case> cases = {
      {"an absolute link into a dotfile tree", Link::absolute, ""},
      {"a relative link", Link::relative, ""},
      {"a link to a link", Link::chained, ""},
      {"a link that leads nowhere", Link::dangling, "leads to no file"},
      {"a link to a folder", Link::to_folder, "not a regular file"},
      {"a link to another user's file", Link::to_another_users_file, "belongs to another user"},
      {"a link out of the home folder", Link::out_of_home, "outside the home folder"},
  };
  for (const auto& c : cases) {
    // Only a privileged process can give a file away with chown, so an ordinary run passes over
    // this row and still checks the others.
    if (c.link == Link::to_another_users_file && ::geteuid() != 0) continue;  // needs a file of someone else
    SCOPED_TRACE(c.name);
    // Every row gets a home of its own, so no link or desktop entry from an earlier row can affect
    // the result.
    testkit::TempHome home;
    testkit::TempDir outside;
    // The file outside starts with the same text as the target, so a write that went through to it
    // would show in the comparison at the end.
    testkit::write_file(outside.path() / "mimeapps.list", before);
    const fs::path list = home.config_dir() / "mimeapps.list";
    const fs::path dotfiles = home.home() / "dotfiles" / "desktop";
    const fs::path target = dotfiles / "mimeapps.list";
    fs::create_directories(dotfiles);
    fs::create_directories(list.parent_path());
    testkit::write_file(target, before);
    // Owner-only permissions are narrower than a new file usually gets, so a replacement that did
    // not carry them over would be noticed below.
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    switch (c.link) {
      case Link::absolute: fs::create_symlink(target, list); break;
      // The text of a relative link is resolved from the folder that holds the link, so the path
      // is worked out from the config folder and not from the working directory.
      case Link::relative: fs::create_symlink(fs::relative(target, list.parent_path()), list); break;
      // The middle link lies in the same folder as the target, which is why the count of leftovers
      // below passes over the name current.
      case Link::chained:
        fs::create_symlink(target, dotfiles / "current");
        fs::create_symlink(dotfiles / "current", list);
        break;
      case Link::dangling: fs::create_symlink(dotfiles / "gone.list", list); break;
      case Link::to_folder: fs::create_symlink(dotfiles, list); break;
      // This row runs as root, which could write the file all the same, so the refusal has to come
      // from a look at the owner and not from a failed write.
      case Link::to_another_users_file:
        ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
        fs::create_symlink(target, list);
        break;
      case Link::out_of_home:
        fs::create_symlink(outside.path() / "mimeapps.list", list);
        break;
    }
    auto registered = platform::register_scheme_handler(handler);
    // symlink_status looks at the link without following it. Renaming a new file over the list's
    // own path would turn the link into a regular file and fail here.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(list))) << "the link itself stays";
    if (std::string_view(c.reason).empty()) {
      ASSERT_TRUE(registered.ok()) << registered.error();
      EXPECT_EQ(testkit::read_file(target), after);
      EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
          << "the file keeps its permissions";
      EXPECT_TRUE(platform::scheme_handler_registered(handler));
      std::size_t entries = 0;
      // The comparison adds 1 for each name other than current, so only the target itself may be
      // counted. A temporary file left by the write would make it 2.
      for (const auto& entry : fs::directory_iterator(dotfiles)) entries += entry.path().filename() != "current";
      EXPECT_EQ(entries, 1u) << "no temporary file is left beside the target";
    } else {
      ASSERT_FALSE(registered.ok());
      EXPECT_NE(registered.error().find(c.reason), std::string::npos) << registered.error();
      // The message must name the path of the list as the user knows it, not only the place the
      // link leads to.
      EXPECT_NE(registered.error().find(list.string()), std::string::npos) << registered.error();
      if (c.link != Link::dangling && c.link != Link::to_folder) {
        EXPECT_EQ(testkit::read_file(target), before);
      }
      EXPECT_EQ(testkit::read_file(outside.path() / "mimeapps.list"), before);
    }
  }
}

}  // namespace
}  // namespace rorer_edazuri
