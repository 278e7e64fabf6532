/*
 * Starts a headless application with the command table and the main webview's permissions, sends
 * it calls as a page would, and compares what comes back with whole expected texts. A call passes
 * the caller check, then the name lookup, then argument decoding, and reaches the command's body
 * last, so the text of a failure tells how far it got. The application manages no state, and the
 * argument tests use that: a "state not managed" answer means the arguments were accepted. Each
 * driver test starts its own shell. The last test needs no driver and calls the text builder for
 * missing system packages directly.
 */
#include <gtest/gtest.h>

#include "app/commands/command_table.h"
#include "app/commands/studio_commands.h"
#include "app/context/permissions.h"
#include "host/headless/test_driver.h"

namespace rorer_edazuri {
namespace {

using base::Json;
using host::IpcAnswer;
using host::headless::caller;
using host::headless::HeadlessDriver;

// Compared as a whole text, so a change of wording in the command layer has to be repeated here.
constexpr const char* kGuardText = "Vozev commands are only available to the main webview";

// Commands and permissions have to be on the builder before start, which takes the builder by
// move. A failed start is thrown with the driver's own message, so the test fails there with a
// reason instead of going on without a driver.
std::unique_ptr<HeadlessDriver> start_shell() {
  host::Builder builder;
  builder.main_window(host::WindowConfig{.label = "main", .visible = false},
                      host::WebviewConfig{.label = "main", .url = "/index.html"});
  commands::register_commands(builder);
  builder.permissions(context::main_webview_permissions());
  auto driver = HeadlessDriver::start(std::move(builder));
  if (!driver) throw std::runtime_error(driver.error());
  // The driver is held by a unique_ptr, which cannot be copied, so it is moved out of the result.
  return std::move(driver).value();
}

// Answers that carry a value or bytes give an empty string, so comparing with "" is how the tests
// say that a call succeeded.
std::string error_of(const IpcAnswer& answer) { return answer.kind == IpcAnswer::Kind::error ? answer.error : ""; }

// The rows vary the webview label, its case, a trailing blank, the window label, the origin and
// the frame flag. The labels are thus compared exactly, and a matching label does not make up for
// a foreign origin or an inner frame.
TEST(Guard, OnlyTheTopFrameOfTheAppPageInWebviewMainOfWindowMainGetsThrough) {
  auto driver = start_shell();
  const host::CallerInfo refused[] = {
      caller("vozev-browser-1"),
      caller("Main"),
      caller("main "),
      caller("main", "other"),
      caller("main", "main", "https://evil.example"),
      caller("main", "main", "brix://localhost", false),
  };
  for (const auto& from : refused) {
    // The unknown name must get the guard text too, not "not found": the caller is checked before
    // the name is looked up, so a refused page cannot learn which commands exist.
    for (const char* name : {"start_server", "no_such_command_at_all"}) {
      EXPECT_EQ(error_of(driver->invoke(name, Json{{"port", 8888}}, from)), kGuardText)
          << name << " from " << from.webview_label << "/" << from.window_label << " " << from.origin;
    }
  }
  // From the main webview a call is matched and answered by its body.
  auto answer = driver->invoke("check_health", Json{{"port", 0}});
  EXPECT_EQ(error_of(answer), "");
  EXPECT_EQ(answer.value, false);
}

TEST(Dispatch, NamesMatchWholeAndExactly) {
  auto driver = start_shell();
  // Near misses of a real name: a trailing blank, a capital, a missing last letter. The last entry
  // gives its length because "start_server" has 12 characters and the 13th is a NUL; without the
  // length the string would stop at the NUL and be the real command.
  for (std::string name : std::vector<std::string>{"start_server ", "Start_server", "start_serve", std::string(10, 'a'), std::string(36, 'a'),
                           std::string("start_server\0", 13)}) {
    // The name is echoed unchanged. Both sides are std::string, so the blank and the NUL count in
    // the comparison.
    EXPECT_EQ(error_of(driver->invoke(name, Json{{"port", 8888}})), "Command " + name + " not found");
  }
  // Exact names get through without any payload. A command with nothing to return answers with
  // JSON null, not with an error.
  EXPECT_EQ(driver->invoke("browser_view_supported").value, true);
  EXPECT_EQ(driver->invoke("renderer_ready").value, nullptr);
}

// Each row sends one payload and expects the full error, or "" for success. The texts name the
// argument, the command and the reason, and pages may show or match them, so they are pinned word
// for word.
TEST(Dispatch, KeyedArgumentsFailWithTheirExactTexts) {
  auto driver = start_shell();
  struct Case {
    const char* command;
    // Either JSON, which is alternative 0, or a raw body of bytes.
    host::IpcPayload payload;
    std::string error;
  };
  // A u16 ends at 65535, so 70000 is out of range, not of the wrong type. An empty array has no
  // keys and reads like an empty object; "Port" does not stand in for "port"; an extra key is
  // ignored. For the zoom, 0.2499 and 5.0001 are refused by range while 5 goes on to the tab
  // lookup and fails there with "no such tab", which shows that the upper bound is inclusive. The
  // tray row expects the answer given on platforms other than macOS.
  const Case cases[] = {
      {"check_health", Json::object(),
       "invalid args `port` for command `check_health`: command check_health missing required key port"},
      {"check_health", Json::array(),
       "invalid args `port` for command `check_health`: command check_health missing required key port"},
      {"check_health", Json{{"port", 70000}},
       "invalid args `port` for command `check_health`: invalid value: integer `70000`, expected u16"},
      {"check_health", Json{{"port", -1}},
       "invalid args `port` for command `check_health`: invalid value: integer `-1`, expected u16"},
      {"check_health", Json{{"port", "8888"}},
       "invalid args `port` for command `check_health`: invalid type: string \"8888\", expected u16"},
      {"check_health", Json{{"port", nullptr}},
       "invalid args `port` for command `check_health`: invalid type: null, expected u16"},
      {"check_health", Json{{"Port", 8888}},
       "invalid args `port` for command `check_health`: command check_health missing required key port"},
      {"check_health", Json{{"port", 0}, {"extra", true}}, ""},
      {"check_health", host::RawBody{"\x01\x02"},
       "invalid args `port` for command `check_health`: command check_health expected a value for key port but "
       "the IPC call used a bytes payload"},
      // Optional flags: absent and null are the same; a wrong type is not.
      // Null optionals pass the door; the body then asks for the installer state this bare
      // application does not manage.
      {"start_install", Json{{"skipLongPaths", nullptr}, {"chatOnly", nullptr}},
       "state not managed for field `state` on command `start_install`. You must call `.manage()` before using this "
       "command"},
      {"start_install", Json{{"skipLongPaths", "yes"}},
       "invalid args `skipLongPaths` for command `start_install`: invalid type: string \"yes\", expected a boolean"},
      {"start_install", host::RawBody{""},
       "invalid args `skipLongPaths` for command `start_install`: command start_install expected a value for key "
       "skipLongPaths but the IPC call used a bytes payload"},
      // Two wrong arguments: only the first in declaration order is reported.
      {"set_renderer_activity", Json{{"kind", 1}, {"active", "no"}},
       "invalid args `kind` for command `set_renderer_activity`: invalid type: integer `1`, expected a string"},
      // Lists of strings.
      {"browser_download_exists", Json{{"ids", true}},
       "invalid args `ids` for command `browser_download_exists`: invalid type: boolean `true`, expected a sequence"},
      {"install_system_packages", Json{{"packages", false}},
       "invalid args `packages` for command `install_system_packages`: invalid type: boolean `false`, expected a "
       "sequence"},
      {"install_system_packages", Json{{"packages", Json::array()}},
       "Install the system packages the installer asked for with your package manager, then choose Retry."},
      {"set_app_menu_actions", Json{{"enabled", true}, {"accelerators", Json::object()}},
       "invalid args `enabled` for command `set_app_menu_actions`: invalid type: boolean `true`, expected a "
       "sequence"},
      {"set_app_menu_actions", Json{{"enabled", Json::array()}, {"accelerators", Json{{"quit", 5}}}},
       "invalid args `accelerators` for command `set_app_menu_actions`: invalid type: integer `5`, expected a "
       "string"},
      {"set_app_menu_actions", Json{{"enabled", {"quit"}}, {"accelerators", Json{{"quit", nullptr}}}}, ""},
      // Numbers, non-negative integers and rectangles.
      {"read_native_chat_import_chunk", Json{{"token", "t"}, {"offset", 1.5}, {"length", 1}},
       "invalid args `offset` for command `read_native_chat_import_chunk`: invalid type: floating point `1.5`, "
       "expected u64"},
      {"browser_view_show", Json{{"tabId", nullptr}, {"url", nullptr}, {"bounds", nullptr}, {"parked", nullptr}},
       "state not managed for field `views` on command `browser_view_show`. You must call `.manage()` before using "
       "this command"},
      {"browser_view_open_background", Json{{"tabId", "t"}, {"url", "https://a/"}, {"bounds", Json{{"x", 1}}}},
       "invalid args `bounds` for command `browser_view_open_background`: missing field `y`"},
      {"browser_view_zoom", Json{{"tabId", "t"}, {"zoom", 5.0001}}, "zoom out of range"},
      {"browser_view_zoom", Json{{"tabId", "t"}, {"zoom", 0.2499}}, "zoom out of range"},
      {"browser_view_zoom", Json{{"tabId", "t"}, {"zoom", 5}}, "no such tab"},
      {"set_tray_icon_visible", Json{{"enabled", true}}, "The menu bar icon is only configurable on macOS"},
  };
  for (const auto& c : cases) {
    auto answer = driver->invoke(c.command, c.payload);
    // std::get<0> throws when the payload holds a raw body, so the index is tested before the JSON
    // is printed.
    EXPECT_EQ(error_of(answer), c.error) << c.command << " " << (c.payload.index() == 0 ? std::get<0>(c.payload).dump() : "bytes");
  }
}

// All twenty calls are started before the first answer is awaited. The futures are read in the
// order of the calls, whichever finishes first, and a call that never got its answer would block
// the test at get().
TEST(Dispatch, AsyncCommandsAnswerFromTheRuntimeInAnyOrder) {
  auto driver = start_shell();
  std::vector<std::future<IpcAnswer>> calls;
  for (int i = 0; i < 20; ++i) calls.push_back(driver->invoke_async("check_health", Json{{"port", 0}}));
  for (auto& call : calls) {
    auto answer = call.get();
    EXPECT_EQ(error_of(answer), "");
    EXPECT_EQ(answer.value, false);
  }
}

}  // namespace
}  // namespace rorer_edazuri

namespace rorer_edazuri {
namespace {

// The refusal names only what a package manager takes as a package: a name the installer printed
// that could be anything else never reaches a command the user may paste into a terminal.
TEST(SystemPackages, TheRefusalGivesACommandOfRealPackageNamesOnly) {
  // The accepted names follow this prefix, separated by single blanks, in the order in which they
  // were given.
  const std::string prefix = "Install these packages with your package manager, then choose Retry: sudo apt-get install ";
  // Used when no name is left, so the text never ends in a command without packages. An empty list
  // sent through the driver gets the same text.
  const std::string none =
      "Install the system packages the installer asked for with your package manager, then choose Retry.";
  // In the fourth row "libgomp1" alone survives: the others contain shell characters, start with a
  // capital or a dash, or are a single letter. Plus signs, inner dashes and an architecture suffix
  // such as ":amd64" are accepted. A repeated name is listed once.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"python3-venv", "libgomp1"}, prefix + "python3-venv libgomp1"},
      {{"libstdc++6", "g++-12", "libgomp1:amd64"}, prefix + "libstdc++6 g++-12 libgomp1:amd64"},
      {{"libgomp1", "libgomp1"}, prefix + "libgomp1"},
      {{"libgomp1", "x; rm -rf ~", "$(id)", "Capital", "-y", "a"}, prefix + "libgomp1"},
      {{"; reboot"}, none},
      {{}, none},
  };
  for (const auto& [packages, text] : cases) {
    EXPECT_EQ(commands::system_packages_refusal(packages), text) << testing::PrintToString(packages);
  }
}

}  // namespace
}  // namespace rorer_edazuri
