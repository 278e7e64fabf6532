/*
 * Checks how window geometry is saved to a file and put back when a window is created. The plugin
 * tests use a temporary home, and those that need earlier state write the file before starting the
 * application, because the restore happens during the start. Restores are judged by the operations
 * the headless window logged, in order; saves are judged by parsing the file again. The flags in
 * the options choose which properties take part.
 */
#include "host/plugin_window_state.h"

#include <gtest/gtest.h>

#include "host/plugin_fixture.h"
#include "support/temp_home.h"

namespace rorer_edazuri::host {
namespace {

using base::Json;
using headless::HeadlessDriver;

// The folder is the identifier that start_with gives the application. The two have to stay equal,
// or the tests would seed and read a file the plugin does not use.
std::filesystem::path state_file(const testkit::TempHome& home) {
  return home.config_dir() / "dev.pelmo.vozev" / ".window-state.json";
}

std::unique_ptr<HeadlessDriver> start_with(WindowStateOptions options) {
  auto builder = testing::builder_with_plugins({make_window_state_plugin(std::move(options))});
  builder.identity({"BRIX Bot", "dev.pelmo.vozev", "1.0.0"});
  return testing::start_driver(std::move(builder));
}

// Throws on a file that does not parse, so the test fails with the parser's reason instead of
// comparing against empty states.
WindowStates read_states(const std::filesystem::path& file) {
  auto parsed = parse_window_states(testkit::read_file(file));
  if (!parsed) throw std::runtime_error(parsed.error());
  return *parsed;
}

TEST(WindowStateFile, WrittenRecordsReadBackAndTheArrayFormIsAccepted) {
  WindowStates states{{"main", {1000, 650, -20, 40, 10, 12, true, false, true, false}},
                      {"other", {320, 240, 0, 0, 0, 0, false, true, false, true}}};
  auto text = serialize_window_states(states);
  EXPECT_EQ(*parse_window_states(text), states);
  // Records are written with named fields; the bare array below is a second form the reader takes,
  // with its values in the same order as the struct's.
  EXPECT_NE(text.find("\"prev_x\""), std::string::npos);
  auto array_form = parse_window_states(R"({"main": [800, 600, 1, 2, 3, 4, false, true, true, false]})");
  ASSERT_TRUE(array_form) << array_form.error();
  EXPECT_EQ(array_form->at("main"), (PersistedWindowState{800, 600, 1, 2, 3, 4, false, true, true, false}));
}

// The record's second flag, true, leads to "show" and its third, false, to "set_decorations
// false".
TEST(WindowStatePlugin, ACreatedWindowGetsItsSavedStateBackUnlessSkipped) {
  testkit::TempHome home;
  testkit::write_file(state_file(home), serialize_window_states(
                                            {{"main", {900, 700, 100, 50, 0, 0, true, true, false, true}}}));
  {
    WindowStateOptions options;
    options.flags = kStateSize | kStatePosition | kStateMaximized;
    auto driver = start_with(options);
    auto window = driver->backend().window("main");
    // Only the three configured properties: the window stays hidden, framed and windowed.
    EXPECT_EQ(window->operations(), (std::vector<std::string>{"set_size 900x700", "set_position 100,50", "maximize"}));
  }
  {
    WindowStateOptions options;
    options.flags = kStateAll;
    auto driver = start_with(options);
    // The order matters as well as the content: "show" comes last, so the window appears with its
    // frame, size and place already set.
    EXPECT_EQ(driver->backend().window("main")->operations(),
              (std::vector<std::string>{"set_decorations false", "set_size 900x700", "set_position 100,50", "maximize",
                                        "set_fullscreen true", "show"}));
  }
  WindowStateOptions skipped;
  skipped.flags = 7;
  // Skipping stops the automatic restore alone. The saved record is still known, as the page's own
  // request further down shows.
  skipped.skip_initial_restore = {"main"};
  auto driver = start_with(skipped);
  EXPECT_TRUE(driver->backend().window("main")->operations().empty());
  // A page may still ask for the restore itself.
  EXPECT_EQ(driver->invoke("plugin:window-state|restore_state", Json{{"label", "main"}}).kind, IpcAnswer::Kind::json);
  EXPECT_EQ(driver->backend().window("main")->operations().size(), 3u);
}

// The point 5000,-3000 lies on none of the displays, so the position is dropped while the size and
// the visibility from the same record still apply.
TEST(WindowStatePlugin, APositionOnNoDisplayIsNotRestored) {
  testkit::TempHome home;
  testkit::write_file(state_file(home),
                      serialize_window_states({{"main", {800, 600, 5000, -3000, 0, 0, false, true, true, false}}}));
  auto driver = start_with({});
  EXPECT_EQ(driver->backend().window("main")->operations(), (std::vector<std::string>{"set_size 800x600", "show"}));
}

TEST(WindowStatePlugin, MovesAreRecordedAndTheCloseWritesTheFileKeepingTheNormalGeometry) {
  testkit::TempHome home;
  WindowStateOptions options;
  options.flags = 7;
  auto driver = start_with(options);
  auto window = driver->backend().window("main");
  ASSERT_TRUE(window->set_size({1000, 650}));
  ASSERT_TRUE(window->set_position({30, 40}));
  // The test reports the changes to the plugin itself, after setting the geometry they refer to.
  driver->window_event("main", WindowEvent::Kind::resized);
  driver->window_event("main", WindowEvent::Kind::moved);
  driver->on_main([] {});  // the loop has taken both events
  // Maximising moves the window, but the geometry to come back to is the normal one.
  ASSERT_TRUE(window->maximize());
  // The size and place of the maximised window. The event below reports them while it is
  // maximised, and they must not replace 1000x650 at 30,40.
  ASSERT_TRUE(window->set_size({1920, 1040}));
  ASSERT_TRUE(window->set_position({0, 0}));
  driver->window_event("main", WindowEvent::Kind::resized);
  EXPECT_FALSE(std::filesystem::exists(state_file(home))) << "a move alone does not rewrite the file";
  // The close is what writes the file; the empty task on the loop lets it be handled before the
  // file is read.
  driver->request_window_close("main");
  driver->on_main([] {});
  auto saved = read_states(state_file(home));
  ASSERT_TRUE(saved.count("main"));
  EXPECT_EQ(saved["main"].width, 1000u);
  EXPECT_EQ(saved["main"].height, 650u);
  EXPECT_EQ(saved["main"].x, 30);
  EXPECT_EQ(saved["main"].y, 40);
  EXPECT_TRUE(saved["main"].maximized);
}

TEST(WindowStatePlugin, PageCommandsAndTheSaveOnExit) {
  testkit::TempHome home;
  auto driver = start_with({});
  EXPECT_EQ(driver->invoke("plugin:window-state|filename").value, ".window-state.json");
  // An unknown label and a missing one are different errors: the first names the window, the
  // second the argument.
  EXPECT_EQ(driver->invoke("plugin:window-state|restore_state", Json{{"label", "gone"}}).error,
            "There is no window labelled gone.");
  EXPECT_NE(driver->invoke("plugin:window-state|restore_state", Json::object()).error.find("invalid args `label`"),
            std::string::npos);
  // No resized event is sent by the test this time, yet the save has to write the new width.
  ASSERT_TRUE(driver->backend().window("main")->set_size({640, 480}));
  EXPECT_EQ(driver->invoke("plugin:window-state|save_window_state", Json{{"flags", 1}}).kind, IpcAnswer::Kind::json);
  EXPECT_EQ(read_states(state_file(home))["main"].width, 640u);

  // A width other than the 640 just saved, so that finding 700 in the file proves the exit wrote
  // it again.
  ASSERT_TRUE(driver->backend().window("main")->set_size({700, 500}));
  driver->app().exit(0);
  ASSERT_EQ(driver->wait_for_exit(), 0);
  EXPECT_EQ(read_states(state_file(home))["main"].width, 700u);
}

TEST(WindowStatePlugin, AnUnreadableFileStartsEmptyAndIsReplacedBySaving) {
  testkit::TempHome home;
  // Valid JSON, but a record with nothing except a width. It is refused as a whole, so not even
  // the width is applied, and a save then writes a complete record over it.
  testkit::write_file(state_file(home), R"({"main": {"width": 800}})");
  auto driver = start_with({});
  EXPECT_TRUE(driver->backend().window("main")->operations().empty());
  EXPECT_EQ(driver->invoke("plugin:window-state|save_window_state").kind, IpcAnswer::Kind::json);
  EXPECT_TRUE(read_states(state_file(home)).count("main"));
}

}  // namespace
}  // namespace rorer_edazuri::host
