/*
 * Checks when a saved window state is restored, and the marker that takes part in that choice. The
 * decision table writes a state file and a marker into a new folder for each row and asks for the
 * verdict. The other tests cover writing the marker, the error when its folder cannot be made, and
 * a flag that gives its value only once.
 */
#include <gtest/gtest.h>

#include "app/main/app_layout.h"
#include "support/temp_home.h"

using namespace rorer_edazuri;
namespace fs = std::filesystem;

namespace {

// Builds a complete record with all ten keys, so that a row using it differs from the next only in
// size and marker.
std::string main_entry(int width, int height) {
  return R"({"main":{"width":)" + std::to_string(width) + R"(,"height":)" + std::to_string(height) +
         R"(,"x":10,"y":20,"prev_x":0,"prev_y":0,"maximized":false,"visible":true,"decorated":true,"fullscreen":false}})";
}

}  // namespace

TEST(AppLayout, DecisionTable) {
  // Without a marker, 760 by 560 is not restored, nor is it at 1.25 times (950 by 700) or twice
  // the size. A width of 764 still counts as that size, while 765 is restored. The marker
  // "initialized\n" restores even 760 by 560, but must match to the byte: a missing line feed or a
  // carriage return gives false. Below 320 by 240 nothing is restored, whatever the marker.
  struct Case {
    std::optional<std::string> state_file;
    std::optional<std::string> marker;
    bool restore;
  } cases[] = {
      {main_entry(760, 560), std::nullopt, false},
      {main_entry(1520, 1120), std::nullopt, false},
      {main_entry(950, 700), std::nullopt, false},
      {main_entry(760, 560), "initialized\n", true},
      {main_entry(770, 560), std::nullopt, true},
      {main_entry(765, 560), std::nullopt, true},
      {main_entry(764, 560), std::nullopt, false},
      {main_entry(762, 562), std::nullopt, false},
      {main_entry(320, 240), std::nullopt, true},
      {main_entry(319, 240), "initialized\n", false},
      {main_entry(320, 239), "initialized\n", false},
      {main_entry(765, 560), "reset\n", false},
      {main_entry(760, 560), "initialized", false},
      {main_entry(760, 560), "initialized\r\n", false},
      {std::nullopt, "initialized\n", false},
      // A record missing one of the ten keys makes the whole file unreadable.
      {R"({"main":{"width":900,"height":560,"x":1,"y":1,"prev_x":0,"prev_y":0,"maximized":false,"visible":true,"decorated":true}})",
       "initialized\n", false},
      // A key of another name changes nothing; the array form is read too.
      {R"({"main":{"width":900,"height":560,"x":1,"y":1,"prev_x":0,"prev_y":0,"maximized":false,"visible":true,"decorated":true,"fullscreen":false,"extra":[1]}})",
       std::nullopt, true},
      {R"({"main":[900,560,1,1,0,0,false,true,true,false]})", std::nullopt, true},
      // A key twice inside a record: unreadable. A label twice: the later record counts.
      {R"({"main":{"width":900,"width":900,"height":560,"x":1,"y":1,"prev_x":0,"prev_y":0,"maximized":false,"visible":true,"decorated":true,"fullscreen":false}})",
       "initialized\n", false},
      {R"({"main":[760,560,1,1,0,0,false,true,true,false],"main":[900,560,1,1,0,0,false,true,true,false]})", std::nullopt,
       true},
      {R"({"other":[900,560,1,1,0,0,false,true,true,false]})", "initialized\n", false},
      {R"([1,2])", "initialized\n", false},
      {R"({"main":{"width":-5,"height":560,"x":1,"y":1,"prev_x":0,"prev_y":0,"maximized":false,"visible":true,"decorated":true,"fullscreen":false}})",
       "initialized\n", false},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    // An empty optional leaves the file out altogether, which is a different case from a file with
    // unusable content.
    if (c.state_file) testkit::write_file(dir.path() / ".window-state.json", *c.state_file);
    if (c.marker) testkit::write_file(dir.path() / "app-layout-initialized-v1", *c.marker);
    EXPECT_EQ(app_layout::should_restore_main_window_state(dir.path(), ".window-state.json"), c.restore)
        << (c.state_file ? *c.state_file : "<no file>") << " marker=" << (c.marker ? *c.marker : "<none>");
  }
}

TEST(AppLayout, MarkerWritesAndTheirErrors) {
  testkit::TempDir dir;
  fs::path config = dir.path() / "a" / "b";
  // Neither "a" nor "b" exists yet, so the write has to create the whole chain of folders.
  ASSERT_TRUE(app_layout::write_layout_marker(config, "initialized\n").ok());
  EXPECT_TRUE(app_layout::layout_marker_equals(config, "initialized\n"));
  ASSERT_TRUE(app_layout::write_layout_marker(config, "reset\n").ok());
  EXPECT_EQ(testkit::read_file(config / "app-layout-initialized-v1"), "reset\n");

  testkit::write_file(dir.path() / "file", "x");
  // A regular file stands where a parent folder is needed, so creating the folder fails whatever
  // the user's permissions.
  auto failed = app_layout::write_layout_marker(dir.path() / "file" / "sub", "reset\n");
  ASSERT_FALSE(failed.ok());
  // rfind with position 0 tests for a prefix only. The system's reason after the colon is left
  // open.
  EXPECT_EQ(failed.error().rfind("Failed to create app configuration directory " + (dir.path() / "file" / "sub").string() + ": ", 0), 0u)
      << failed.error();
}

TEST(AppLayout, TheRestoredFlagIsTakenOnce) {
  NativeLayoutRestored restored(true);
  EXPECT_TRUE(restored.take());
  EXPECT_FALSE(restored.take());
  // clear drops a flag that is set but not yet taken, so a later take finds nothing.
  NativeLayoutRestored reset(true);
  reset.clear();
  EXPECT_FALSE(reset.take());
}
