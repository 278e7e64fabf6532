/*
 * Runs whole applications on the headless back end and checks what pages, plugins and native code
 * see of them. Plugins, commands, permissions and handlers go onto a builder, which is moved into
 * the driver's start and so has to be complete by then; listeners and further webviews are added
 * to the running app. The driver then plays the outside world: it invokes commands, closes
 * windows, drops files and records the events that reach webviews. Callbacks may run on other
 * threads than the test's, so what they share with it is mostly atomic or behind a mutex, and
 * tests wait for an answer, an event or the loop's end before they compare.
 */
#include "host/app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "host/app_lifetime.h"
#include "host/headless/test_driver.h"
#include "host/plugin_fixture.h"

namespace rorer_edazuri::host {
namespace {

using base::Json;
using headless::HeadlessDriver;

// State is managed by type, so this one type serves both the duplicate registration test and the
// command that counts its calls.
struct Counter {
  int value = 0;
};
// Stands between the two Counter registrations, showing that a different type is no conflict and
// that duplicates need not be adjacent.
struct Other {};

Builder app_with_main_window() { return testing::builder_with_plugins({}); }

// For tests that need a running application: a failed build throws, which ends the test with the
// build's own message. Tests that expect the build to fail call HeadlessDriver::start themselves
// and look at the error.
std::unique_ptr<HeadlessDriver> start(Builder builder) {
  auto driver = HeadlessDriver::start(std::move(builder));
  if (!driver) throw std::runtime_error(driver.error());
  return std::move(driver).value();
}

TEST(Builder, SecondRegistrationOfAStateTypeFailsTheBuild) {
  Builder builder;
  builder.manage(std::make_shared<Counter>()).manage(std::make_shared<Other>()).manage(std::make_shared<Counter>());
  auto driver = HeadlessDriver::start(std::move(builder));
  ASSERT_FALSE(driver);
  EXPECT_NE(driver.error().find("already managed"), std::string::npos) << driver.error();
}

TEST(Builder, PluginSetupsRunInOrderBeforeAnyWindowAndAFailureStopsTheBuild) {
  std::vector<std::string> order;
  // Makes a plugin whose setup logs its name, with " with window" added if the main window already
  // exists. A plain "first", "second" in the log therefore proves both the order and that no
  // window was there yet.
  auto plugin = [&](std::string name, bool fail) {
    Plugin p;
    p.name = name;
    // The name and the flag are copied because setup runs after this factory has returned; the log
    // is held by reference so that the test can read it.
    p.setup = [&order, name, fail](AppHandle& app) -> base::Status {
      order.push_back(name + (app.get_window("main") ? " with window" : ""));
      if (fail) return base::err("the lock is held");
      return {};
    };
    return p;
  };
  {
    auto builder = app_with_main_window();
    builder.plugin(plugin("first", false)).plugin(plugin("second", false));
    auto driver = start(std::move(builder));
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
    EXPECT_TRUE(driver->app().get_window("main"));
  }
  order.clear();
  auto builder = app_with_main_window();
  // The second plugin's setup would log "never", so a log with just "broken" shows that the build
  // stopped at the failure.
  builder.plugin(plugin("broken", true)).plugin(plugin("never", false));
  auto failed = HeadlessDriver::start(std::move(builder));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "The plugin broken failed to start: the lock is held");
  EXPECT_EQ(order, std::vector<std::string>{"broken"});
}

TEST(App, SetupRunsOnTheMainThreadWithTheHiddenMainWindowAndItsWebview) {
  auto builder = app_with_main_window();
  std::atomic<bool> checked{false};
  builder.setup([&](AppHandle& app) -> base::Status {
    auto window = app.get_window("main");
    auto webview = app.get_webview("main");
    EXPECT_TRUE(window && !window->is_visible());
    EXPECT_TRUE(webview && webview->window_label() == "main" && webview->url() == "/index.html");
    checked = true;
    return {};
  });
  auto driver = start(std::move(builder));
  // Nothing waits between start and this check, so setup has to have run by the time start
  // returns. The flag also catches a setup that was never called, whose expectations would
  // otherwise be skipped silently.
  EXPECT_TRUE(checked);
}

TEST(App, FailingSetupEndsTheRunWithTheFatalCode) {
  auto builder = app_with_main_window();
  builder.setup([](AppHandle&) -> base::Status { return base::err("no studio home"); });
  // Unlike a failing plugin setup, a failing application setup does not make the build fail: start
  // still hands back a driver, and the error shows as exit code 101.
  auto driver = start(std::move(builder));
  EXPECT_EQ(driver->wait_for_exit(), 101);
}

// Unwraps a contract that the test expects to be valid; a refused one throws with its reason
// instead of going on to the builder.
CommandContract contract_of(std::vector<CommandSpec> specs) {
  auto contract = CommandContract::make(std::move(specs));
  if (!contract) throw std::runtime_error(contract.error());
  return std::move(contract).value();
}

TEST(App, CommandsRunInTheirModeAndAnswerLaterFromTheirPool) {
  auto builder = app_with_main_window();
  builder.manage(std::make_shared<Counter>());
  std::atomic<bool> sync_on_main{false}, async_off_main{false};
  // One command for each mode, and a fourth that is declared with an argument but gets no body
  // below.
  auto contract = contract_of({{"count", CommandMode::sync},
                               {"later", CommandMode::async},
                               {"echo", CommandMode::blocking, {{"n", ArgType::count}}},
                               {"unbuilt", CommandMode::async, {{"port", ArgType::port}}}});
  CommandBodies bodies;
  bodies["count"] = [&](CommandContext& context) -> CommandResult {
    // The handle given to commands is cast to App to reach the back end, which knows whether the
    // current thread is the main one.
    sync_on_main = static_cast<App&>(context.app()).backend().on_main_thread();
    // Both calls increment the one managed Counter, so the answers are 1 and then 2; a fresh state
    // for each call would answer 1 twice.
    return reply(++context.app().state<Counter>().value);
  };
  bodies["later"] = [&](CommandContext& context) -> CommandResult {
    auto& app = context.app();
    auto& backend = static_cast<App&>(app).backend();
    async_off_main = !backend.on_main_thread();
    // The responder is copied into the task because the body returns before the answer is given.
    // deferred() says that no result comes with the return, and the call stays open until the task
    // resolves it, here with true if it runs on the main thread.
    app.run_on_main_thread([&backend, responder = context.responder()] { responder.resolve(backend.on_main_thread()); });
    return deferred();
  };
  bodies["echo"] = [](CommandContext& context) -> CommandResult { return reply(context.call().json()->at("n")); };
  builder.commands(std::move(contract), std::move(bodies));
  auto driver = start(std::move(builder));
  EXPECT_EQ(driver->invoke("count").value, 1);
  EXPECT_EQ(driver->invoke("count").value, 2);
  EXPECT_TRUE(sync_on_main);
  EXPECT_EQ(driver->invoke("later").value, true);  // answered from run_on_main_thread
  EXPECT_TRUE(async_off_main);
  // Each of many concurrent calls is answered once, with its own answer.
  std::vector<std::future<IpcAnswer>> futures;
  // All 50 calls are sent before the first answer is read, so they can overlap. Call i carries n =
  // i and has to get i back, which would expose answers swapped between calls.
  for (int i = 0; i < 50; ++i) futures.push_back(driver->invoke_async("echo", Json{{"n", i}}));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(futures[i].get().value, i);
  // A command of the contract without a body takes its arguments, then says it is not built.
  EXPECT_EQ(driver->invoke("unbuilt", Json::object()).error,
            "invalid args `port` for command `unbuilt`: command unbuilt missing required key port");
  // Port 1 passes the argument check that the empty object failed, so the call gets as far as the
  // lack of a body.
  EXPECT_EQ(driver->invoke("unbuilt", Json{{"port", 1}}).error, "The command unbuilt is not available in this build.");
  EXPECT_EQ(driver->invoke("missing").error, "Command missing not found");
}

TEST(Builder, TheContractRefusesTwiceListedNamesAndBodiesOutsideIt) {
  // The modes differ, yet the entry is refused: the name alone has to be unique.
  auto twice = CommandContract::make({{"count", CommandMode::sync}, {"count", CommandMode::async}});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "The command count is listed twice in the command contract.");

  auto builder = app_with_main_window();
  CommandBodies bodies;
  bodies["stray"] = [](CommandContext&) -> CommandResult { return reply(nullptr); };
  builder.commands(contract_of({{"count", CommandMode::sync}}), std::move(bodies));
  // The contract is valid by itself; the mismatch with the bodies is found when the application is
  // built.
  auto driver = HeadlessDriver::start(std::move(builder));
  ASSERT_FALSE(driver);
  EXPECT_EQ(driver.error(), "The command stray has a body but is not in the command contract.");
}

TEST(App, PluginCommandsPassThePermissionTableFirst) {
  auto builder = app_with_main_window();
  Plugin window_plugin;
  window_plugin.name = "window";
  window_plugin.commands["show"] = [](PluginCall& call) { call.call.responder.resolve(nullptr); };
  builder.plugin(window_plugin);
  AclTable table;
  GrantEntry entry;
  entry.webviews = {"main"};
  table.allowed["plugin:window|show"] = {entry};
  // This grant has no command behind it, since the plugin defines just show. It separates a
  // refusal by the table from a failed lookup after the table has admitted the call.
  table.allowed["plugin:window|granted_but_missing"] = {entry};
  builder.permissions(table);
  // Even a command of the contract named like a plugin's is never reached: the prefix decides.
  std::atomic<int> app_handler_calls{0};
  CommandBodies bodies;
  // The comma operator counts the call and then returns the reply, so the counter stays at 0 only
  // if this body is never entered.
  bodies["plugin:window|hide"] = [&](CommandContext&) -> CommandResult { return ++app_handler_calls, reply(nullptr); };
  builder.commands(contract_of({{"plugin:window|hide", CommandMode::sync}}), std::move(bodies));
  auto driver = start(std::move(builder));

  struct Case {
    std::string name;
    CallerInfo from;
    std::string error;  // empty: admitted
  };
  // The first row is admitted. The next three ask for the same command with another webview label,
  // a foreign origin and a false last flag, and each change is enough for a refusal. The last two
  // show the order of the checks: hide has a body but no grant and is refused, while the granted
  // command without a handler gets "not found".
  const Case cases[] = {
      {"plugin:window|show", headless::main_caller(), ""},
      {"plugin:window|show", headless::caller("vozev-browser-1"), "Command plugin:window|show not allowed by ACL"},
      {"plugin:window|show", headless::caller("main", "main", "https://evil.example"),
       "Command plugin:window|show not allowed by ACL"},
      {"plugin:window|show", headless::caller("main", "main", "brix://localhost", false),
       "Command plugin:window|show not allowed by ACL"},
      {"plugin:window|hide", headless::main_caller(), "Command plugin:window|hide not allowed by ACL"},
      {"plugin:window|granted_but_missing", headless::main_caller(), "Command plugin:window|granted_but_missing not found"},
  };
  for (const auto& c : cases) {
    auto answer = driver->invoke(c.name, Json::object(), c.from);
    if (c.error.empty()) {
      EXPECT_EQ(answer.kind, IpcAnswer::Kind::json) << c.name << " " << answer.error;
    } else {
      EXPECT_EQ(answer.error, c.error) << c.name << " from " << c.from.webview_label;
    }
  }
  EXPECT_EQ(app_handler_calls, 0);
}

TEST(App, EventsReachAllWebviewsOrOneAndNativeListeners) {
  auto builder = app_with_main_window();
  auto driver = start(std::move(builder));
  auto& app = driver->app();
  WebviewConfig child;
  child.label = "vozev-browser-1";
  child.url = "/child.html";
  child.bounds = LogicalRect{10, 20, 300, 200};
  auto created = app.create_webview("main", child);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ((*created)->bounds(), (LogicalRect{10, 20, 300, 200}));
  // The same configuration again, so its label is already taken; the next line fails because there
  // is no window of that name.
  EXPECT_FALSE(app.create_webview("main", child));  // labels are unique
  EXPECT_FALSE(app.create_webview("nowhere", WebviewConfig{.label = "x"}));
  // A foreign page hears none of the shell's events.
  ASSERT_TRUE(app.create_webview("main", WebviewConfig{.label = "vozev-browser-2", .url = "https://example.com/"}));

  std::vector<Json> heard;
  std::mutex heard_mutex;
  app.listen("server-port", [&](const std::string&, const Json& payload) {
    std::lock_guard<std::mutex> lock(heard_mutex);
    heard.push_back(payload);
  });
  // Emitting from a thread of its own shows that events need not start on the main thread. The
  // join only means that emit has returned; delivery is waited for below.
  std::thread([&] { app.emit("server-port", 8888); }).join();
  // A record emitted in order reaches pages with its keys in that order.
  base::OrderedJson progress;
  // Sorted by key the record would read downloaded, total, version, so the exact text compared
  // below fails if the order of insertion is lost on the way.
  progress["version"] = "1.2.3";
  progress["downloaded"] = 10;
  progress["total"] = nullptr;
  app.emit_ordered("progress", progress);
  app.emit_to("vozev-browser-1", "vozev-browser", Json{{"kind", "x"}});
  ASSERT_TRUE(driver->wait_for_event("server-port", "vozev-browser-1"));
  ASSERT_TRUE(driver->wait_for_event("vozev-browser", "vozev-browser-1"));
  auto ordered = driver->wait_for_event("progress", "main");
  ASSERT_TRUE(ordered);
  EXPECT_EQ(ordered->text, R"({"version":"1.2.3","downloaded":10,"total":null})");
  auto port = driver->wait_for_event("server-port", "main");
  ASSERT_TRUE(port);
  EXPECT_EQ(port->payload, 8888);
  EXPECT_EQ(port->text, "8888");
  // The recorded events are searched for absences only after the waits above have seen the
  // deliveries. The event aimed at one child must not show up at main, and the foreign page must
  // have received nothing.
  for (const auto& event : driver->events()) {
    EXPECT_FALSE(event.event == "vozev-browser" && event.webview_label == "main");
    EXPECT_NE(event.webview_label, "vozev-browser-2") << event.event;
  }
  std::lock_guard<std::mutex> lock(heard_mutex);
  EXPECT_EQ(heard, std::vector<Json>{8888});
}

TEST(App, ARunOfEventsReachesPagesAndListenersOneByOneInOrder) {
  auto builder = app_with_main_window();
  auto driver = start(std::move(builder));
  auto& app = driver->app();
  std::vector<Json> heard;
  std::mutex heard_mutex;
  app.listen("line", [&](const std::string&, const Json& payload) {
    std::lock_guard<std::mutex> lock(heard_mutex);
    heard.push_back(payload);
  });
  // The run mixes two names, so a delivery that grouped events by name would give line, line,
  // other and fail the comparison.
  std::thread([&] { app.emit_all({{"line", "a"}, {"other", 1}, {"line", "b"}}); }).join();
  ASSERT_TRUE(driver->wait_for_event("line", "main"));
  // The wait above asks for one "line" only. This empty call on the main thread serves as a
  // barrier, so that the rest of the run is in before the record is read.
  driver->on_main([] {});
  std::vector<std::pair<std::string, std::string>> delivered;
  for (const auto& event : driver->events()) {
    if (event.webview_label == "main" && (event.event == "line" || event.event == "other")) {
      delivered.emplace_back(event.event, event.text);
    }
  }
  // The text is the payload as JSON, so the string a arrives with its quotes and the number 1
  // without.
  EXPECT_EQ(delivered, (std::vector<std::pair<std::string, std::string>>{
                           {"line", "\"a\""}, {"other", "1"}, {"line", "\"b\""}}));
  std::lock_guard<std::mutex> lock(heard_mutex);
  // The listener is registered for "line" alone, so "other" is missing here although the page
  // received it.
  EXPECT_EQ(heard, (std::vector<Json>{"a", "b"}));
}

TEST(App, InitScriptsComeFromPluginsInOrderThenTheViewsOwn) {
  auto builder = app_with_main_window();
  Plugin guard{.name = "vozev-page-guard", .init_scripts = {"guard();"}};
  Plugin opener{.name = "opener", .init_scripts = {"opener();"}};
  builder.plugin(guard).plugin(opener);
  auto driver = start(std::move(builder));
  WebviewConfig child{.label = "tab", .init_scripts = {{"own();", {}}, {"helper();", "shell"}}};
  ASSERT_TRUE(driver->app().create_webview("main", child));
  // The plugins' scripts are the page's own; the view's keep their worlds.
  EXPECT_EQ(driver->backend().webview("tab")->config().init_scripts,
            (std::vector<UserScript>{{"guard();", {}}, {"opener();", {}}, {"own();", {}}, {"helper();", "shell"}}));
  // The main webview adds no scripts of its own, so its list ends after the plugins' two.
  EXPECT_EQ(driver->backend().webview("main")->config().init_scripts,
            (std::vector<UserScript>{{"guard();", {}}, {"opener();", {}}}));
}

TEST(App, WindowCloseCanBePreventedAndTrayAndDropsArriveOnTheMainThread) {
  auto builder = app_with_main_window();
  // Read by the window callback and switched by the test between the two close requests, hence
  // atomic.
  std::atomic<bool> keep_open{true};
  std::vector<std::string> seen;
  std::mutex seen_mutex;
  auto note = [&](std::string what) {
    std::lock_guard<std::mutex> lock(seen_mutex);
    seen.push_back(std::move(what));
  };
  builder.on_window_event([&](AppHandle&, WindowEvent& event) {
    // The request is noted before the decision to keep the window, so a prevented close also
    // leaves its "close main" in the log.
    if (event.kind == WindowEvent::Kind::close_requested) {
      note("close " + event.window_label);
      if (keep_open) event.prevent_close();
    } else if (event.kind == WindowEvent::Kind::destroyed) {
      note("destroyed " + event.window_label);
    }
  });
  builder.on_webview_event([&](AppHandle&, const DragDropEvent& event) { note("drop " + event.paths.at(0)); });
  builder.setup([&](AppHandle& app) -> base::Status {
    auto tray = app.create_tray(TrayConfig{"BRIX Bot", {{"quit", "Quit"}}, [&](const std::string& id) { note("tray " + id); }, {}});
    // The tray itself is not kept here; only its success or its error is turned into the status
    // that setup returns.
    return tray ? base::Status{} : base::Status{std::move(tray).take_error()};
  });
  auto driver = start(std::move(builder));
  driver->request_window_close("main");
  driver->click_tray_item("quit");
  driver->drop_files("main", {"/tmp/a.gguf"});
  // Lets the main thread work through the close, the click and the drop first. Without it the
  // window could be found alive merely because its close request had not been handled yet.
  driver->on_main([] {});
  EXPECT_FALSE(driver->backend().window("main")->destroyed());
  keep_open = false;
  // With keep_open off the same request goes through, which adds both "close main" and "destroyed
  // main" to the log.
  driver->request_window_close("main");
  driver->on_main([] {});
  EXPECT_TRUE(driver->backend().window("main")->destroyed());
  EXPECT_FALSE(driver->app().get_window("main"));
  std::lock_guard<std::mutex> lock(seen_mutex);
  EXPECT_EQ(seen, (std::vector<std::string>{"close main", "tray quit", "drop /tmp/a.gguf", "close main", "destroyed main"}));
}

TEST(App, ExitEndsTheLoopWithItsCodeAndRestartMarksTheRunForARestart) {
  {
    auto builder = app_with_main_window();
    // Declared before the driver, so it outlives the application that writes to it. It has no lock
    // and is read only after wait_for_exit has returned.
    std::vector<RunEvent> events;
    builder.on_run_event([&](AppHandle&, RunEvent event) { events.push_back(event); });
    auto driver = start(std::move(builder));
    std::thread([&] { driver->app().exit(3); }).join();
    EXPECT_EQ(driver->wait_for_exit(), 3);
    EXPECT_EQ(events, (std::vector<RunEvent>{RunEvent::ready, RunEvent::exit_requested, RunEvent::exit}));
  }
  auto driver = start(app_with_main_window());
  // A restart ends the loop with code 0 like an ordinary exit; only restart_requested tells the
  // two apart.
  driver->app().restart();
  EXPECT_EQ(driver->wait_for_exit(), 0);
  EXPECT_TRUE(driver->app().restart_requested());
}

// Work that may come after the application's end holds it weakly: the end waits for a holder that
// locked it before, and from then on the handle no longer locks.
TEST(App, TheEndWaitsForAWeakHandleLockedBeforeItAndLeavesNoneToLock) {
  auto driver = start(app_with_main_window());
  const std::weak_ptr<AppHandle> weak = weak_handle(driver->app());
  auto held = weak.lock();
  ASSERT_TRUE(held);
  std::atomic<bool> ended = false;
  // The driver is destroyed on another thread because its end blocks until the held handle is
  // released, and that handle belongs to this thread: resetting the driver here would wait for
  // itself.
  std::thread ender([&] {
    driver.reset();
    ended = true;
  });
  // The application has let go of its own share, so only the holder's is left.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (weak.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // The one share left is the test's own. The application's end has thus begun and must still be
  // waiting, which the next line checks.
  ASSERT_EQ(weak.use_count(), 1);
  EXPECT_FALSE(ended.load());
  EXPECT_TRUE(held->get_window("main"));  // still whole for the holder
  // Has to come before the join: the other thread finishes only when this last share is gone.
  held.reset();
  ender.join();
  EXPECT_TRUE(ended.load());
  EXPECT_FALSE(weak.lock());
}

TEST(App, AssetRequestsGoThroughTheRegisteredHandler) {
  auto builder = app_with_main_window();
  builder.asset_handler([](const AssetRequest& request) {
    // The body echoes the path it was given, which shows that the query string reaches the handler
    // uncut.
    return AssetResponse{200, {{"Content-Type", "text/html"}}, "page " + request.path};
  });
  auto driver = start(std::move(builder));
  auto response = driver->request_asset("/index.html?v=2");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "page /index.html?v=2");
  // Without a registered handler an asset request is still answered, with 404.
  auto bare = start(app_with_main_window());
  EXPECT_EQ(bare->request_asset("/").status, 404);
}

}  // namespace
}  // namespace rorer_edazuri::host
