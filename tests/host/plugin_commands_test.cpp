// The framework's plugin commands as the front end calls them, through the permission table, on
// the headless back end.

#include <gtest/gtest.h>

#include "host/plugin_core.h"
#include "host/plugin_dialog.h"
#include "host/plugin_fixture.h"
#include "host/plugin_path.h"
#include "host/plugin_services.h"
#include "support/temp_home.h"

namespace rorer_edazuri::host {
namespace {

using base::Json;
using headless::HeadlessDriver;

// The identity is set on the builder before the start. Tests below meet it again: the version and
// name in the app commands, the identifier as part of a folder path.
std::unique_ptr<HeadlessDriver> start_all() {
  auto builder = testing::builder_with_plugins(
      {make_window_plugin(), make_app_plugin(), make_webview_plugin(), make_path_plugin(), make_dialog_plugin()});
  builder.identity({"BRIX Bot", "dev.pelmo.vozev", "2.3.4"});
  return testing::start_driver(std::move(builder));
}

// Takes its argument by value, so the caller's object stays as it was. Assigning by key turns a
// null into an object, so with_main({}) becomes {"label":"main"}.
Json with_main(Json args) {
  args["label"] = "main";
  return args;
}

TEST(WindowCommands, GeometryAndConstraintsReachTheNamedWindow) {
  auto driver = start_all();
  // The back end's own window records the operations it is asked for, so the test sees what
  // arrived there and not just what the command answered.
  auto window = driver->backend().window("main");
  EXPECT_EQ(driver->invoke("plugin:window|set_size", with_main({{"width", 1100}, {"height", 720}})).kind,
            IpcAnswer::Kind::json);
  EXPECT_EQ(driver->invoke("plugin:window|set_position", with_main({{"x", -10}, {"y", 20.5}})).kind,
            IpcAnswer::Kind::json);
  // The recorded line names the minimum first and the maximum second, hence "400x300 none".
  // Sending null afterwards clears both.
  driver->invoke("plugin:window|set_size_constraints", with_main({{"constraints", {{"minWidth", 400}, {"minHeight", 300}}}}));
  driver->invoke("plugin:window|set_size_constraints", with_main({{"constraints", nullptr}}));
  driver->invoke("plugin:window|set_theme", with_main({{"value", "dark"}}));
  driver->invoke("plugin:window|start_resize_dragging", with_main({{"value", "SouthEast"}}));
  // Compares the whole list, so an extra, missing or reordered operation fails too.
  EXPECT_EQ(window->operations(),
            (std::vector<std::string>{"set_size 1100x720", "set_position -10,20.5", "set_size_constraints 400x300 none",
                                      "set_size_constraints none none", "set_theme dark",
                                      "start_resize_dragging SouthEast"}));
  // The size set above is read back, so the window keeps its state besides recording the
  // operations.
  EXPECT_EQ(driver->invoke("plugin:window|inner_size").value, (Json{{"width", 1100}, {"height", 720}}));
  EXPECT_EQ(driver->invoke("plugin:window|theme").value, "dark");
  EXPECT_EQ(driver->invoke("plugin:window|get_all_windows").value, Json::array({"main"}));

  // The refusals arise at different points: a width of 0 is a readable number but no usable size,
  // height is missing altogether, "southeast" fails on letter case alone, and no window is
  // labelled settings.
  struct Refusal {
    const char* command;
    Json args;
    const char* contains;
  };
  for (const auto& r : std::vector<Refusal>{
           {"plugin:window|set_size", with_main({{"width", 0}, {"height", 10}}), "larger than zero"},
           {"plugin:window|set_size", with_main({{"width", 10}}), "invalid args `height`"},
           {"plugin:window|set_theme", with_main({{"value", "blue"}}), "invalid args `value`"},
           {"plugin:window|start_resize_dragging", with_main({{"value", "southeast"}}), "invalid args `value`"},
           {"plugin:window|show", Json{{"label", "settings"}}, "There is no window labelled settings."},
       }) {
    auto answer = driver->invoke(r.command, r.args);
    EXPECT_EQ(answer.kind, IpcAnswer::Kind::error) << r.command;
    // find returns a position, and 0 is a valid hit, so the result is compared with npos and not
    // used as a truth value.
    EXPECT_NE(answer.error.find(r.contains), std::string::npos) << answer.error;
  }
  // The six are the calls from the start of the test. Neither the three reads nor the five refused
  // calls have added to them.
  EXPECT_EQ(window->operations().size(), 6u) << "a refused call changes nothing";
}

TEST(WindowCommands, MonitorsAnswerTheWorkAreaAtTheTopLevel) {
  auto driver = start_all();
  // The top level holds the area left for windows, 1920 by 1040, while the nested size gives the
  // full height of 1080. A page that took the nested height would place things 40 units too low.
  auto current = driver->invoke("plugin:window|current_monitor", with_main({})).value;
  EXPECT_EQ(current["x"], 0);
  EXPECT_EQ(current["width"], 1920);
  EXPECT_EQ(current["height"], 1040);
  EXPECT_EQ(current["scaleFactor"], 1.0);
  EXPECT_EQ(current["size"]["height"], 1080);
  // The one monitor is 1920 wide, so x = 5000 lies outside it. The answer is null and not an
  // error, and a page must expect that.
  EXPECT_EQ(driver->invoke("plugin:window|monitor_from_point", with_main({{"x", 5000}, {"y", 0}})).value, nullptr);
  EXPECT_EQ(driver->invoke("plugin:window|monitor_from_point", with_main({{"x", 10}, {"y", 10}})).value["name"],
            "headless-0");
  EXPECT_EQ(driver->invoke("plugin:window|available_monitors").value.size(), 1u);
}

TEST(WindowCommands, PagesHearOfFocusMovesAndResizesOfTheirWindow) {
  auto driver = start_all();
  // The child view is added before the events are sent, so that it can receive all three.
  ASSERT_TRUE(driver->app().create_webview("main", WebviewConfig{"vozev-browser-1", "/child.html", {}, true}));
  driver->window_event("main", WindowEvent::Kind::focused);
  driver->window_event("main", WindowEvent::Kind::unfocused);
  // Changing the size alone tells the pages nothing, as the list below holds a single resize. The
  // event that follows carries the size the window has by then.
  ASSERT_TRUE(driver->backend().window("main")->set_size({900, 600}));
  driver->window_event("main", WindowEvent::Kind::resized);
  driver->on_main([] {});
  std::vector<std::pair<std::string, Json>> to_main;
  // The list holds the events of both views, so it is narrowed to those of main, and the prefix
  // leaves out whatever does not concern the window.
  for (const auto& e : driver->events()) {
    if (e.webview_label == "main" && e.event.starts_with("window://")) to_main.emplace_back(e.event, e.payload);
  }
  // Gaining and losing focus share one event name and differ in the payload, true or false.
  EXPECT_EQ(to_main, (std::vector<std::pair<std::string, Json>>{{"window://focus", true},
                                                               {"window://focus", false},
                                                               {"window://resize", {{"width", 900}, {"height", 600}}}}));
  // Every app page of the window hears it, the child views included.
  auto events = driver->events();
  // begin and end must come from the same container, so the list is fetched once into a local
  // variable.
  auto child_events = std::count_if(events.begin(), events.end(),
                                    [](const auto& e) { return e.webview_label == "vozev-browser-1"; });
  EXPECT_EQ(child_events, 3);
}

TEST(AppAndWebviewCommands, IdentityWebviewsAndZoom) {
  auto driver = start_all();
  EXPECT_EQ(driver->invoke("plugin:app|version").value, "2.3.4");
  EXPECT_EQ(driver->invoke("plugin:app|name").value, "BRIX Bot");
  EXPECT_EQ(driver->invoke("plugin:app|identifier").value, "dev.pelmo.vozev");
  // The framework's version is a constant of its own, separate from the 2.3.4 given for the
  // application.
  EXPECT_EQ(driver->invoke("plugin:app|framework_version").value, std::string(kHostFrameworkVersion));
  EXPECT_EQ(driver->invoke("plugin:webview|get_all_webviews").value,
            Json::array({{{"label", "main"}, {"windowLabel", "main"}}}));
  // No label is sent, and the zoom of the main view changes.
  EXPECT_EQ(driver->invoke("plugin:webview|set_webview_zoom", Json{{"value", 1.5}}).kind, IpcAnswer::Kind::json);
  EXPECT_EQ(driver->backend().webview("main")->zoom(), 1.5);
  // A factor of 40 is refused, and the zoom stays at the earlier 1.5 instead of being cut to a
  // limit.
  EXPECT_NE(driver->invoke("plugin:webview|set_webview_zoom", Json{{"value", 40}}).error.find("zoom factor"),
            std::string::npos);
  EXPECT_EQ(driver->backend().webview("main")->zoom(), 1.5);
  EXPECT_EQ(driver->invoke("plugin:webview|internal_toggle_devtools").kind, IpcAnswer::Kind::json);
}

TEST(PathCommands, ArithmeticOnPaths) {
  struct Case {
    std::string path;
    // An empty expectation means the function has to fail, not return an empty text.
    std::optional<std::string> basename, dirname, extname;
  };
  // A slash at the end is ignored, so "/home/u/folder/" has the name folder and the parent
  // /home/u. Only the last extension counts, without its dot: gz, not tar.gz. The dot that begins
  // .bashrc starts a name and no extension, and the root has none of the three parts.
  const std::vector<Case> cases = {
      {"/home/u/report.tar.gz", "report.tar.gz", "/home/u", "gz"},
      {"/home/u/folder/", "folder", "/home/u", std::nullopt},
      {"relative/name", "name", "relative", std::nullopt},
      {"/", std::nullopt, std::nullopt, std::nullopt},
      {"file", "file", std::nullopt, std::nullopt},
      {".bashrc", ".bashrc", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto b = path_basename(c.path, "");
    auto d = path_dirname(c.path);
    auto e = path_extname(c.path);
    // Turns the result into an optional for the comparison, which drops the error text and keeps
    // the fact of failure.
    EXPECT_EQ(b ? std::optional(*b) : std::nullopt, c.basename) << c.path;
    EXPECT_EQ(d ? std::optional(*d) : std::nullopt, c.dirname) << c.path;
    EXPECT_EQ(e ? std::optional(*e) : std::nullopt, c.extname) << c.path;
  }
  // An extension passed along is cut from the end of the name.
  EXPECT_EQ(*path_basename("/a/b.txt", ".txt"), "b");
  // The empty part is skipped and "b/../c" shrinks to c, which leaves a/c/d.txt.
  EXPECT_EQ(path_join({"a", "", "b/../c", "d.txt"}), "a/c/d.txt");
  // An absolute part discards everything before it.
  EXPECT_EQ(path_join({"a", "/abs"}), "/abs");
  // The single dot goes, the double slash becomes one, the two dots cancel c, and the slash at the
  // end is dropped.
  EXPECT_EQ(path_normalize("/a/./b//c/../"), "/a/b");
  EXPECT_EQ(path_normalize(""), ".");
}

TEST(PathCommands, FoldersByNumberFollowTheEnvironment) {
  // Created before the driver, so the temporary home is in place when the commands look folders
  // up.
  testkit::TempHome home;
  auto driver = start_all();
  // The identifier from start_all is appended to this folder. Folder 21 below is the home itself,
  // without the identifier, and the optional path is added to it.
  EXPECT_EQ(driver->invoke("plugin:path|resolve_directory", Json{{"directory", 13}}).value,
            (home.config_dir() / "dev.pelmo.vozev").string());
  EXPECT_EQ(driver->invoke("plugin:path|resolve_directory", Json{{"directory", 21}, {"path", "x/y"}}).value,
            (home.home() / "x/y").string());
  EXPECT_NE(driver->invoke("plugin:path|resolve_directory", Json{{"directory", 99}}).error.find("no folder numbered 99"),
            std::string::npos);
  // Joining an absolute path would replace the base folder, so it is refused with an error.
  EXPECT_NE(driver->invoke("plugin:path|resolve_directory", Json{{"directory", 21}, {"path", "/etc"}}).error.find(
                "must be relative"),
            std::string::npos);
  EXPECT_EQ(driver->invoke("plugin:path|is_absolute", Json{{"path", "/x"}}).value, true);
  // A missing extension reaches the page as an error, not as an empty text.
  EXPECT_EQ(driver->invoke("plugin:path|extname", Json{{"path", "x"}}).error, "The path \"x\" has no extension.");
}

TEST(DialogCommands, MessagesAndPickersAreAnsweredFromTheScript) {
  testkit::TempDir dir;
  auto driver = start_all();
  auto& dialogs = driver->backend().scripted_dialogs();
  // The answer is laid down before the call, because the scripted dialog has nobody to wait for.
  dialogs.answer_message(true);
  EXPECT_EQ(driver->invoke("plugin:dialog|confirm", Json{{"message", "Quit?"}, {"title", "BRIX Bot"}}).value, true);
  dialogs.answer_message(false);
  // False is the answer of the cancel button, here labelled Keep.
  EXPECT_EQ(driver->invoke("plugin:dialog|message",
                           Json{{"message", "Stop it?"}, {"kind", "warning"}, {"okLabel", "Stop"}, {"cancelLabel", "Keep"}})
                .value,
            false);
  auto shown = dialogs.messages_shown();
  ASSERT_EQ(shown.size(), 2u);
  // The first call gave no labels, so these are the defaults.
  EXPECT_EQ(shown[0].ok_label, "Ok");
  EXPECT_EQ(shown[0].cancel_label, "Cancel");
  EXPECT_EQ(shown[1].ok_label, "Stop");
  EXPECT_EQ(shown[1].cancel_label, "Keep");
  EXPECT_EQ(shown[1].level, MessageDialog::Level::warning);
  EXPECT_NE(driver->invoke("plugin:dialog|message", Json{{"message", "x"}, {"kind", "loud"}}).error.find("invalid args `kind`"),
            std::string::npos);

  dialogs.answer_pick({"/tmp/a.gguf", "/tmp/b.gguf"});
  auto picked = driver->invoke("plugin:dialog|open",
                               Json{{"options", {{"multiple", true}, {"filters", {{{"name", "Models"}, {"extensions", {".gguf"}}}}}}}});
  EXPECT_EQ(picked.value, Json::array({"/tmp/a.gguf", "/tmp/b.gguf"}));
  // The folder of defaultPath exists, so the path is split: the folder becomes start_dir and
  // out.zip the suggested name, as checked below.
  EXPECT_EQ(driver->invoke("plugin:dialog|save", Json{{"options", {{"defaultPath", (dir.path() / "out.zip").string()}}}}).value,
            nullptr)
      << "no scripted answer: cancelled";
  auto pickers = dialogs.pickers_shown();
  ASSERT_EQ(pickers.size(), 2u);
  EXPECT_EQ(pickers[0].kind, FileDialog::Kind::open_files);
  // The page wrote ".gguf", and the dot is removed before the back end gets the filter.
  EXPECT_EQ(pickers[0].filters[0].extensions, std::vector<std::string>{"gguf"});
  EXPECT_EQ(pickers[1].kind, FileDialog::Kind::save_file);
  EXPECT_EQ(pickers[1].start_dir, dir.path());
  EXPECT_EQ(pickers[1].file_name, "out.zip");
  dialogs.answer_pick({dir.path()});
  // Without "multiple" the answer is a single text, not a list with one entry.
  EXPECT_EQ(driver->invoke("plugin:dialog|open", Json{{"options", {{"directory", true}}}}).value, dir.path().string());
  EXPECT_EQ(dialogs.pickers_shown().back().kind, FileDialog::Kind::pick_folder);
  // A remote choice is answered as its URI; a dialog that went away unanswered as a cancel.
  dialogs.answer_pick_outcome(PickOutcome::not_local("sftp://host/m.gguf"));
  EXPECT_EQ(driver->invoke("plugin:dialog|open", Json{{"options", Json::object()}}).value, "sftp://host/m.gguf");
  dialogs.answer_pick_outcome(PickOutcome::unanswered());
  EXPECT_EQ(driver->invoke("plugin:dialog|open", Json{{"options", Json::object()}}).value, nullptr);
}

// Where a dialog that names no folder starts: never the working directory.
TEST(DialogStartFolder, RememberedFolderElseDocumentsElseHome) {
  testkit::TempHome home;
  const auto documents = home.home() / "Documents";
  const auto remembered = home.home() / "saves";
  struct Case {
    const char* name;
    bool documents_exists;
    std::optional<std::filesystem::path> remembered;
    std::filesystem::path expected;
  };
  // The folder named gone is never created, so the second case tests a remembered path that no
  // longer exists.
  for (const auto& c : std::vector<Case>{
           {"a remembered folder comes first", true, remembered, remembered},
           {"a remembered folder that is gone is passed over", true, home.home() / "gone", documents},
           {"without one, Documents", true, std::nullopt, documents},
           {"without Documents, the home folder", false, std::nullopt, home.home()},
       }) {
    SCOPED_TRACE(c.name);
    // All cases share one temporary home. Without this removal, the last case would find the
    // Documents folder left by an earlier one and never fall back to the home.
    std::filesystem::remove_all(documents);
    std::filesystem::create_directories(remembered);
    if (c.documents_exists) std::filesystem::create_directories(documents);
    headless::ScriptedDialogs dialogs;
    // The callback holds a reference to the current case, which is fine because dialogs is
    // destroyed at the end of the same round.
    dialogs.set_remembered_folder([&] { return c.remembered; });
    EXPECT_EQ(dialog_start_folder(dialogs), c.expected);

    // Dialogs of every kind that name no folder start there; a named folder stays.
    FileDialog save;
    save.kind = FileDialog::Kind::save_file;
    EXPECT_EQ(with_start_folder(save, dialogs).start_dir, c.expected);
    FileDialog folder;
    folder.kind = FileDialog::Kind::pick_folder;
    EXPECT_EQ(with_start_folder(folder, dialogs).start_dir, c.expected);
    // A folder set by the caller wins over the remembered one and over Documents. It is not
    // created here, and its name is still kept.
    save.start_dir = home.home() / "chosen";
    EXPECT_EQ(with_start_folder(save, dialogs).start_dir, home.home() / "chosen");
    FileDialog open;
    open.kind = FileDialog::Kind::open_files;
    EXPECT_EQ(with_start_folder(open, dialogs).start_dir, c.expected);
  }
}

}  // namespace
}  // namespace rorer_edazuri::host
