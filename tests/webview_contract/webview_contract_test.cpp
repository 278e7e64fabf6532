// What application code relies on of a child webview, on every back end: the hooks see the
// navigations, loads, titles and window requests of its page, a refused navigation loads
// nothing, no window is ever opened, scripts of a named world keep their own globals, init
// scripts run in their own world at the start of every document, a view stays where it was
// placed (a parked one left of the window), a view that ends frees its label at once, and a
// download goes to the one handler or, with none able to place it, is cancelled.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "host/plugin_image.h"

#include "support/temp_home.h"
#include "webview_contract/view_side.h"

namespace rorer_edazuri::viewcontract {
namespace {

std::string page(const char* path) { return std::string(host::kAppOrigin) + path; }

// What a view's hooks reported, from the thread they run on.
struct Reports {
  // Guards the lists below. The hooks add to them on the thread they are called on, while the
  // scenario reads them on its own.
  std::mutex mutex;
  std::vector<std::string> navigations, windows, titles, loads;
  // Runs parallel to `windows`: the entry at an index belongs to the request at the same index
  // there.
  std::vector<std::uint64_t> window_actions;  // the user's action each window request named

  // Returns a copy made under the lock, so the caller can walk it while hooks go on adding. The
  // member pointer picks the list. The caller must not hold `mutex` already, as a std::mutex
  // cannot be locked twice by one thread.
  std::vector<std::string> read(std::vector<std::string> Reports::*list) {
    std::lock_guard<std::mutex> lock(mutex);
    return this->*list;
  }
  // Compares whole entries, so a load has to be asked for with its kind in front, as in "finished
  // " followed by the address.
  bool holds(std::vector<std::string> Reports::*list, const std::string& item) {
    auto items = read(list);
    return std::find(items.begin(), items.end(), item) != items.end();
  }
};

// Each hook holds its own share of the reports, so a call that comes after the scenario dropped
// them still has somewhere to write.
host::WebviewHooks recording_hooks(const std::shared_ptr<Reports>& reports) {
  host::WebviewHooks hooks;
  hooks.navigation = [reports](const std::string& url) {
    std::lock_guard<std::mutex> lock(reports->mutex);
    reports->navigations.push_back(url);
    // The answer decides the navigation: an address containing "refused" is turned down and the
    // others go ahead. The address is recorded either way, so a test can see that the question was
    // put.
    return url.find("refused") == std::string::npos;
  };
  hooks.new_window = [reports](const host::NewWindowRequest& request) {
    std::lock_guard<std::mutex> lock(reports->mutex);
    reports->windows.push_back(request.url);
    // Added under the same lock as the address, so a reader sees the two lists at equal length.
    reports->window_actions.push_back(request.user_action);
  };
  hooks.load = [reports](host::Webview&, const std::string& url, host::LoadEvent event) {
    std::lock_guard<std::mutex> lock(reports->mutex);
    // Indexed by the value of the event, so the texts must stay in the order of the enumerators of
    // host::LoadEvent. A moved or added enumerator needs the same change here.
    const char* kinds[] = {"requested ", "started ", "finished ", "ended without a page "};
    reports->loads.push_back(kinds[static_cast<int>(event)] + url);
  };
  hooks.title = [reports](host::Webview&, const std::string& title) {
    std::lock_guard<std::mutex> lock(reports->mutex);
    reports->titles.push_back(title);
  };
  return hooks;
}

// Creates a child of the window "main" showing /a.html and returns once that page has finished
// loading. The reports should be new for each view: an earlier "finished" entry for /a.html would
// end the wait at once. A failed creation returns null, so callers assert the result before using
// it.
std::shared_ptr<host::Webview> open_view(ViewSide& side, const std::string& label, const std::shared_ptr<Reports>& reports,
                                         host::LogicalRect bounds = {20, 30, 300, 200},
                                         std::vector<host::UserScript> init_scripts = {}) {
  host::WebviewConfig config;
  config.label = label;
  config.url = page("/a.html");
  config.bounds = bounds;
  config.init_scripts = std::move(init_scripts);
  config.hooks = recording_hooks(reports);
  auto view = side.app().create_webview("main", std::move(config));
  EXPECT_TRUE(view) << view.error();
  if (!view) return nullptr;
  EXPECT_TRUE(side.wait_until([&] { return reports->holds(&Reports::loads, "finished " + page("/a.html")); }));
  return *view;
}

// Carries no state. The parameter is the back end, and each test has it run an application of its
// own, so labels and handlers do not leak from one test to another.
class WebviewContract : public ::testing::TestWithParam<BackEnd> {};

TEST_P(WebviewContract, HooksSeeNavigationsLoadsAndTitlesAndARefusedNavigationLoadsNothing) {
  GetParam().run([](ViewSide& side) {
    auto reports = std::make_shared<Reports>();
    auto view = open_view(side, "vozev-browser-hooks", reports);
    ASSERT_TRUE(view);
    EXPECT_TRUE(reports->holds(&Reports::navigations, page("/a.html")));
    EXPECT_TRUE(reports->holds(&Reports::loads, "started " + page("/a.html")));

    side.follow_link(*view, page("/refused.html"));
    // The refused question has to be seen before the next link is followed, or the second
    // navigation could replace the first before the hook was asked about it.
    ASSERT_TRUE(side.wait_until([&] { return reports->holds(&Reports::navigations, page("/refused.html")); }));
    side.follow_link(*view, page("/b.html"));
    ASSERT_TRUE(side.wait_until([&] { return reports->holds(&Reports::loads, "finished " + page("/b.html")); }));
    // Read after /b.html finished, so that a load wrongly started for the refused address has had
    // time to show up.
    for (const auto& load : reports->read(&Reports::loads)) EXPECT_EQ(load.find("refused"), std::string::npos) << load;
    // The page was asked for before its answer came: the owner may time the site's answer.
    const auto loads = reports->read(&Reports::loads);
    // The position of the first matching entry, or the size of the list when there is none. A
    // missing "requested" entry therefore fails the comparison below: in a list of 6 it would be
    // at 6, which is not less than any place in it.
    const auto place = [&](const std::string& load) { return std::find(loads.begin(), loads.end(), load) - loads.begin(); };
    EXPECT_LT(place("requested " + page("/b.html")), place("started " + page("/b.html")))
        << testing::PrintToString(loads);
    EXPECT_EQ(view->url(), page("/b.html"));

    side.set_title(*view, "A title");
    EXPECT_TRUE(side.wait_until([&] { return reports->holds(&Reports::titles, "A title"); }));
  });
}

TEST_P(WebviewContract, NoWindowIsEverOpenedTheHookHearsTheAddress) {
  GetParam().run([](ViewSide& side) {
    auto reports = std::make_shared<Reports>();
    auto view = open_view(side, "vozev-browser-windows", reports);
    ASSERT_TRUE(view);
    // Taken with the child view already open, so that any difference later comes from the window
    // requests.
    const auto labels = side.app().webview_labels();
    side.open_window(*view, page("/b.html"), false);
    EXPECT_TRUE(side.wait_until([&] { return reports->holds(&Reports::windows, page("/b.html")); }));
    side.open_window(*view, page("/c.html"), true);
    EXPECT_TRUE(side.wait_until([&] { return reports->holds(&Reports::windows, page("/c.html")); }));
    // The same labels as before mean that neither request, by script or by link, made a webview.
    EXPECT_EQ(side.app().webview_labels(), labels);
    // The view stays where it was: neither address was loaded in it.
    for (const auto& load : reports->read(&Reports::loads)) EXPECT_EQ(load.find("/c.html"), std::string::npos) << load;
  });
}

// Each click is an action of its own, and every request the page makes in it names that one.
TEST_P(WebviewContract, AWindowRequestNamesTheUsersActionItWasMadeIn) {
  GetParam().run([](ViewSide& side) {
    auto reports = std::make_shared<Reports>();
    auto view = open_view(side, "vozev-browser-actions", reports);
    ASSERT_TRUE(view);
    // Copies the list under the lock, so that it can be indexed below without holding it.
    auto actions = [&] {
      std::lock_guard<std::mutex> lock(reports->mutex);
      return reports->window_actions;
    };
    side.open_window(*view, page("/b.html"), false, 3);
    // Waiting for all three keeps the next click's request from mixing with these, so the indexes
    // below are known: 0 to 2 come from the first click and 3 from the second.
    ASSERT_TRUE(side.wait_until([&] { return actions().size() == 3; })) << actions().size();
    side.open_window(*view, page("/c.html"), true);
    ASSERT_TRUE(side.wait_until([&] { return actions().size() == 4; })) << actions().size();
    const auto seen = actions();
    EXPECT_NE(seen[0], 0u);
    EXPECT_EQ(seen[1], seen[0]);
    EXPECT_EQ(seen[2], seen[0]);
    // Later actions have higher numbers, and 0 names none. A list such as {1, 1, 1, 2} passes,
    // while {1, 2, 3, 4} would mean that each request was counted as a click.
    EXPECT_GT(seen[3], seen[0]);
  });
}

TEST_P(WebviewContract, ScriptsOfANamedWorldKeepTheirOwnGlobals) {
  GetParam().run([](ViewSide& side) {
    auto reports = std::make_shared<Reports>();
    auto view = open_view(side, "vozev-browser-worlds", reports);
    ASSERT_TRUE(view);
    // The answer of a script is the value of its last expression, here 7. The assignment before it
    // plants a global that the following lines look for from the other worlds.
    EXPECT_EQ(side.eval(*view, "window.holder = 'shell'; 7", std::string("brix-shell")).value(), 7);
    EXPECT_EQ(side.eval(*view, "typeof window.holder", std::nullopt).value(), "undefined");
    // The page now sets a global of the same name, and the next line shows that the shell's value
    // was not overwritten.
    EXPECT_EQ(side.eval(*view, "window.holder = 'page'; 1", std::nullopt).value(), 1);
    EXPECT_EQ(side.eval(*view, "window.holder", std::string("brix-shell")).value(), "shell");
    // A second named world sees neither value, so named worlds are apart from each other as well
    // as from the page.
    EXPECT_EQ(side.eval(*view, "typeof window.holder", std::string("another")).value(), "undefined");
    // A script of a world that throws answers null; one of the page's own answers the failure.
    EXPECT_EQ(side.eval(*view, "throw new Error('no')", std::string("brix-shell")).value(), nullptr);
    // A script without a value also answers null, so in a named world null does not tell a script
    // that threw from one that had nothing to return.
    EXPECT_EQ(side.eval(*view, "undefined", std::string("brix-shell")).value(), nullptr);
    EXPECT_FALSE(side.eval(*view, "throw new Error('no')", std::nullopt));
  });
}

TEST_P(WebviewContract, InitScriptsRunInTheirOwnWorldAtTheStartOfEveryDocument) {
  GetParam().run([](ViewSide& side) {
    const std::string shell = "brix-shell";
    auto reports = std::make_shared<Reports>();
    // An init script with no world named runs in the page's own. Both set `mark`, so if they
    // shared one world, one value would replace the other.
    auto view = open_view(side, "vozev-browser-init", reports, {20, 30, 300, 200},
                          {{"window.mark = 'page';", {}},
                           {"window.mark = 'shell'; window.helper = function () { return 5; };", shell}});
    ASSERT_TRUE(view);
    struct Row {
      std::string script;
      std::optional<std::string> world;
      base::Json answer;
    };
    // A global that should be missing is asked for through `typeof`, which answers "undefined" as
    // a string where the bare value would have no JSON form.
    const std::vector<Row> rows = {
        {"window.mark", std::nullopt, "page"},
        {"typeof window.helper", std::nullopt, "undefined"},
        {"window.mark", shell, "shell"},
        {"window.helper()", shell, 5},
        {"typeof window.mark", std::string("another"), "undefined"},
    };
    // Run for both documents with the same rows. A failed assertion leaves this lambda alone, and
    // the steps after the call still run, so `when` is in the messages to tell which document
    // failed.
    auto check = [&](const std::string& when) {
      for (const auto& row : rows) {
        auto answer = side.eval(*view, row.script, row.world);
        ASSERT_TRUE(answer) << when << ": " << row.script << ": " << answer.error();
        EXPECT_EQ(*answer, row.answer) << when << ": " << row.script << " in " << row.world.value_or("the page");
      }
    };
    check("first document");

    // What the page plants stays in its own world; the shell's helper is untouched.
    ASSERT_TRUE(side.eval(*view, "window.helper = function () { return 0; }; window.mark = 'planted'; 1", std::nullopt));
    // The helper returns the number 5 and the mark is 'shell', so adding them joins them to
    // "5shell". The page's planted versions would have given "0planted".
    EXPECT_EQ(side.eval(*view, "window.helper() + window.mark", shell).value(), "5shell");
    // Changes the shell's own mark so that the second check means something: had the old globals
    // survived the navigation, the mark would read 'changed' and not 'shell'.
    ASSERT_TRUE(side.eval(*view, "window.mark = 'changed'; 1", shell));

    // A new document starts clean and runs every script again.
    side.follow_link(*view, page("/b.html"));
    // Waits for the end of the new load, since scripts run before it could still be answered by
    // the old document.
    ASSERT_TRUE(side.wait_until([&] { return reports->holds(&Reports::loads, "finished " + page("/b.html")); }));
    check("next document");
  });
}

TEST_P(WebviewContract, AViewGoesWhereItIsPlacedAParkedOneLeftOfTheWindow) {
  GetParam().run([](ViewSide& side) {
    auto reports = std::make_shared<Reports>();
    auto view = open_view(side, "vozev-browser-placed", reports, {40, 50, 300, 200});
    ASSERT_TRUE(view);
    // The bounds are waited for, as the toolkit may place the view some time after its creation.
    EXPECT_TRUE(side.wait_until([&] { return view->bounds() == host::LogicalRect{40, 50, 300, 200}; }))
        << view->bounds().x << "," << view->bounds().y;
    // The left edge is at -64 - 300 = -364, which puts the right edge at -364 + 300 = -64, wholly
    // left of the window. Height, width and top stay as they were, so the view is moved and not
    // resized.
    const host::LogicalRect parked{-64 - 300, 50, 300, 200};
    ASSERT_TRUE(view->set_bounds(parked));
    EXPECT_TRUE(side.wait_until([&] { return view->bounds() == parked; })) << view->bounds().x;
  });
}

TEST_P(WebviewContract, AViewThatEndsFreesItsLabelAtOnce) {
  GetParam().run([](ViewSide& side) {
    auto reports = std::make_shared<Reports>();
    auto first = open_view(side, "vozev-browser-again", reports);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->close());
    // Looked up without a wait: the label has to be free by the time close() returns. The closed
    // view is still held by `first`, which must not keep the label taken.
    EXPECT_EQ(side.app().get_webview("vozev-browser-again"), nullptr);
    // New reports are needed here, because the first view's already hold the "finished" entry that
    // open_view waits for.
    auto second = open_view(side, "vozev-browser-again", std::make_shared<Reports>());
    ASSERT_TRUE(second);
    // Compares the pointers, so the label must lead to the new view itself and not to the closed
    // one.
    EXPECT_EQ(side.app().get_webview("vozev-browser-again"), second);
    // Closing through the application frees it the same way.
    ASSERT_TRUE(side.app().close_webview("vozev-browser-again"));
    EXPECT_EQ(side.app().get_webview("vozev-browser-again"), nullptr);
    // Opening a third view shows that the label can be used again, which a failed lookup would not
    // prove.
    EXPECT_TRUE(open_view(side, "vozev-browser-again", std::make_shared<Reports>()));
  });
}

TEST_P(WebviewContract, ADownloadReachesTheOneHandlerWithItsViewAndEndsOnce) {
  GetParam().run([](ViewSide& side) {
    testkit::TempDir folder;
    // Shared with the handler and its callbacks, which run while the scenario waits. `label`
    // doubles as the sign that the handler was called, since it is empty until then.
    struct Seen {
      std::mutex mutex;
      std::string label, url, name;
      std::vector<std::string> ends;
    };
    auto seen = std::make_shared<Seen>();
    const auto target = folder.path() / "saved.bin";
    side.app().set_download_handler([seen, target](std::shared_ptr<host::Download> download) {
      {
        std::lock_guard<std::mutex> lock(seen->mutex);
        seen->label = download->webview_label();
        seen->url = download->url();
        seen->name = download->suggested_name();
      }
      // Both listeners are set before the destination is, so an end that follows quickly is not
      // missed.
      download->on_finished([seen](const std::filesystem::path& path) {
        std::lock_guard<std::mutex> lock(seen->mutex);
        seen->ends.push_back("finished " + path.string());
      });
      download->on_failed([seen](const std::string& error) {
        std::lock_guard<std::mutex> lock(seen->mutex);
        seen->ends.push_back("failed " + error);
      });
      // The target is a new name in an empty temporary folder; a file already there would have the
      // destination refused.
      EXPECT_TRUE(download->set_destination(target));
    });
    auto reports = std::make_shared<Reports>();
    auto view = open_view(side, "vozev-browser-saves", reports);
    ASSERT_TRUE(view);
    const std::string url = side.download_url();
    side.download(*view, url);
    // The handler has to have been called before the transfers are completed, because the headless
    // side completes just those downloads that have a destination.
    ASSERT_TRUE(side.wait_until([&] {
      std::lock_guard<std::mutex> lock(seen->mutex);
      return !seen->label.empty();
    }));
    side.complete_downloads();
    ASSERT_TRUE(side.wait_until([&] {
      std::lock_guard<std::mutex> lock(seen->mutex);
      return !seen->ends.empty();
    }));
    // Held to the end of the scenario. No wait may follow it, as the conditions and callbacks
    // above lock the same mutex.
    std::lock_guard<std::mutex> lock(seen->mutex);
    EXPECT_EQ(seen->label, "vozev-browser-saves");
    EXPECT_EQ(seen->url, url);
    EXPECT_EQ(seen->name, "file.bin");
    // The whole list is compared, so a failure or a second end recorded beside the expected one
    // fails the test.
    EXPECT_EQ(seen->ends, std::vector<std::string>{"finished " + target.string()});
    EXPECT_EQ(testkit::read_file(target), kDownloadBytes);
  });
}

TEST_P(WebviewContract, ADownloadNobodyPlacesIsCancelledBeforeAnythingIsWritten) {
  GetParam().run([](ViewSide& side) {
    auto reports = std::make_shared<Reports>();
    auto view = open_view(side, "vozev-browser-unplaced", reports);
    ASSERT_TRUE(view);
    // Reads the engine's own account, because no callback of the application tells how a download
    // ended when nobody took it.
    auto ends = [&] { return side.engine_download_ends(); };
    // No handler at all, then one that fails before deciding.
    side.download(*view, side.download_url());
    // The first download has to end before a handler is installed, or it could reach that handler
    // and the case without one would not be tested.
    ASSERT_TRUE(side.wait_until([&] { return ends().size() == 1; })) << ends().size();
    // The exception leaves the handler with no destination set. The back end has to catch it and
    // cancel the download, leaving the application running.
    side.app().set_download_handler([](std::shared_ptr<host::Download>) { throw std::runtime_error("no decision"); });
    side.download(*view, side.download_url());
    ASSERT_TRUE(side.wait_until([&] { return ends().size() == 2; })) << ends().size();
    // An entry "placed ..." here would mean that the engine had been given a file to write.
    EXPECT_EQ(ends(), (std::vector<std::string>{"cancelled", "cancelled"}));
  });
}

// What a view's snapshot answered, waited for as the other answers are.
base::Result<std::string> snapshot_of(ViewSide& side, host::Webview& view, std::optional<host::LogicalRect> clip) {
  // The slot and the counter are shared with the callback, so an answer arriving after the wait
  // gave up does not write to a finished call's stack.
  auto answer = std::make_shared<std::optional<base::Result<std::string>>>();
  auto calls = std::make_shared<std::atomic<int>>(0);
  view.snapshot(clip, [answer, calls](base::Result<std::string> png) {
    ++*calls;
    *answer = std::move(png);
  });
  if (!side.wait_until([&] { return answer->has_value(); })) return base::err("no answer");
  // A callback called twice would replace an answer already taken, so one call is part of what is
  // checked.
  EXPECT_EQ(calls->load(), 1);
  return std::move(**answer);
}

TEST_P(WebviewContract, ASnapshotIsAPngOfTheViewOrOfItsClipAtThePixelDensity) {
  GetParam().run([](ViewSide& side) {
    auto reports = std::make_shared<Reports>();
    auto view = open_view(side, "vozev-browser-pictured", reports, {20, 30, 300, 200});
    ASSERT_TRUE(view);
    // Bounds and clips are in logical units while the picture is measured in pixels, and this
    // factor links the two.
    const double density = side.app().get_window("main")->scale_factor();
    struct Case {
      std::optional<host::LogicalRect> clip;
      double width, height;
    };
    // At a density of 2 the whole view gives 600 by 400 pixels and the clip 240 by 100. At 1 the
    // numbers are those of the rows.
    for (const auto& c : {Case{std::nullopt, 300, 200}, Case{host::LogicalRect{10, 10, 120, 50}, 120, 50}}) {
      auto png = snapshot_of(side, *view, c.clip);
      ASSERT_TRUE(png) << png.error();
      auto image = host::decode_png(*png);
      ASSERT_TRUE(image) << image.error();
      EXPECT_EQ(image->width, static_cast<std::uint32_t>(c.width * density));
      EXPECT_EQ(image->height, static_cast<std::uint32_t>(c.height * density));
    }
    ASSERT_TRUE(view->close());
    // The object outlives its closing because `view` still holds it, so it can be asked, but it
    // must not give a picture.
    EXPECT_FALSE(snapshot_of(side, *view, std::nullopt));
  });
}

TEST_P(WebviewContract, ThePrintDialogRunsOnlyAfterItsOpeningWasReported) {
  GetParam().run([](ViewSide& side) {
    auto reports = std::make_shared<Reports>();
    auto view = open_view(side, "vozev-browser-printed", reports);
    ASSERT_TRUE(view);
    // A second set of reports serves as a plain ordered log: its `loads` list takes one entry from
    // the dialog and one from the opening callback, whichever comes first.
    auto order = std::make_shared<Reports>();
    // Replaced before printing starts, or the toolkit's real dialog could open and wait for a
    // user.
    side.replace_print_dialog([order](const std::string& label) {
      std::lock_guard<std::mutex> lock(order->mutex);
      order->loads.push_back("dialog " + label);
    });
    view->print([order](base::Status opened) {
      std::lock_guard<std::mutex> lock(order->mutex);
      order->loads.push_back(opened ? "opened" : "failed " + opened.error());
    });
    // Both entries are waited for before the order is compared; stopping at the first would say
    // nothing about the second.
    ASSERT_TRUE(side.wait_until([&] { return order->read(&Reports::loads).size() == 2; }));
    EXPECT_EQ(order->read(&Reports::loads), (std::vector<std::string>{"opened", "dialog vozev-browser-printed"}));
  });
}

TEST_P(WebviewContract, AProfileIsClearedWithOrWithoutAnOpenViewAndNoViewIsMadeForIt) {
  GetParam().run([](ViewSide& side) {
    testkit::TempDir folder;
    auto reports = std::make_shared<Reports>();
    host::WebviewConfig config;
    config.label = "vozev-browser-profiled";
    config.url = page("/a.html");
    config.data_dir = (folder.path() / "profile").string();
    config.hooks = recording_hooks(reports);
    // Passed as a copy, since `data_dir` is used again below to name the profile to clear.
    auto view = side.app().create_webview("main", config);
    ASSERT_TRUE(view) << view.error();
    ASSERT_TRUE(side.wait_until([&] { return reports->holds(&Reports::loads, "finished " + page("/a.html")); }));
    // Clears the profile once and returns the answers heard. The list is new at each call, so the
    // second call cannot be satisfied by the answer to the first.
    auto clear = [&] {
      auto answers = std::make_shared<Reports>();
      side.app().clear_profile_data(config.data_dir, [answers](base::Status cleared) {
        std::lock_guard<std::mutex> lock(answers->mutex);
        answers->loads.push_back(cleared ? "cleared" : cleared.error());
      });
      EXPECT_TRUE(side.wait_until([&] { return !answers->read(&Reports::loads).empty(); }));
      return answers->read(&Reports::loads);
    };
    // The first clearing happens with a view of this profile still open.
    EXPECT_EQ(clear(), std::vector<std::string>{"cleared"});
    EXPECT_TRUE((*view)->url() == page("/a.html"));  // the open view goes on showing its page
    ASSERT_TRUE((*view)->close());
    // Taken after the close, so the comparison below shows that clearing a profile without a view
    // did not create one to do the work.
    const auto labels = side.app().webview_labels();
    EXPECT_EQ(clear(), std::vector<std::string>{"cleared"});
    EXPECT_EQ(side.app().webview_labels(), labels);
  });
}

TEST_P(WebviewContract, TheMainWebviewsPermissionsAreTheApplicationsToDecide) {
  GetParam().run([](ViewSide& side) {
    // What the application has decided and what it was asked. The scenario changes `state` between
    // questions, and the handlers read it under the lock.
    struct Decisions {
      std::mutex mutex;
      std::vector<host::MediaAccessRequest> asked;
      host::PermissionState state = host::PermissionState::prompt;
    };
    auto decisions = std::make_shared<Decisions>();
    side.app().set_permission_handler(host::PermissionHandler{
        [decisions](const host::MediaAccessRequest& request, host::MediaAccessAnswer answer) {
          // The decision is copied out under the lock, so the thread below needs no access to the
          // shared state.
          bool granted = false;
          {
            std::lock_guard<std::mutex> lock(decisions->mutex);
            decisions->asked.push_back(request);
            granted = decisions->state == host::PermissionState::granted;
          }
          // Answered later, from another thread, as a handler that asks the user does.
          std::thread([answer, granted] { answer(granted); }).detach();
        },
        [decisions](const host::PermissionQuery& query, host::PermissionStateAnswer answer) {
          // False leaves the question to the engine. Only the microphone's state is answered here,
          // and then true says that the answer was taken.
          if (query.name != "microphone") return false;
          std::lock_guard<std::mutex> lock(decisions->mutex);
          answer(decisions->state);
          return true;
        }});
    auto main = side.app().get_webview("main");
    ASSERT_TRUE(main);
    EXPECT_EQ(side.permission_state(*main, "microphone").value(), "prompt");
    {
      std::lock_guard<std::mutex> lock(decisions->mutex);
      decisions->state = host::PermissionState::granted;
    }
    EXPECT_EQ(side.permission_state(*main, "microphone").value(), "granted");
    // The request is answered from the detached thread, so this also shows that the back end
    // accepts an answer given after the handler returned.
    EXPECT_EQ(side.ask_for_microphone(*main).value(), true);
    std::lock_guard<std::mutex> lock(decisions->mutex);
    // The two state queries are not recorded as requests, so the single entry comes from the
    // microphone being asked for.
    ASSERT_EQ(decisions->asked.size(), 1u);
    EXPECT_EQ(decisions->asked[0].webview_label, "main");
    EXPECT_EQ(decisions->asked[0].origin, host::kAppOrigin);
    EXPECT_TRUE(decisions->asked[0].microphone);
    EXPECT_FALSE(decisions->asked[0].camera);
  });
}

TEST_P(WebviewContract, ADownloadNeverTouchesAFileAtItsDestination) {
  GetParam().run([](ViewSide& side) {
    testkit::TempDir folder;
    const auto target = folder.path() / "taken.bin";
    // Written before the download starts, so the destination is already taken when the handler
    // asks for it.
    testkit::write_file(target, "the user's own file");
    struct Seen {
      std::mutex mutex;
      // Empty until the handler has tried the destination, then "" if it was accepted or the
      // error's text if it was refused.
      std::optional<std::string> placed;
      std::vector<std::string> ends;
    };
    auto seen = std::make_shared<Seen>();
    side.app().set_download_handler([seen, target](std::shared_ptr<host::Download> download) {
      download->on_finished([seen](const std::filesystem::path&) {
        std::lock_guard<std::mutex> lock(seen->mutex);
        seen->ends.push_back("finished");
      });
      download->on_failed([seen](const std::string&) {
        std::lock_guard<std::mutex> lock(seen->mutex);
        seen->ends.push_back("failed");
      });
      auto placed = download->set_destination(target);
      {
        std::lock_guard<std::mutex> lock(seen->mutex);
        seen->placed = placed ? "" : placed.error();
      }
      // A refused destination does not end the download by itself here: the handler cancels it,
      // and that end is the "failed" one expected below.
      if (!placed) download->cancel();
    });
    auto reports = std::make_shared<Reports>();
    auto view = open_view(side, "vozev-browser-taken", reports);
    ASSERT_TRUE(view);
    side.download(*view, side.download_url());
    // The outcome of the placing is stored before the download is cancelled, so once an end is
    // heard `placed` is filled in as well.
    ASSERT_TRUE(side.wait_until([&] {
      std::lock_guard<std::mutex> lock(seen->mutex);
      return !seen->ends.empty();
    }));
    std::lock_guard<std::mutex> lock(seen->mutex);
    // The wording is compared in full, so a change to the back ends' message has to be made here
    // too.
    EXPECT_EQ(seen->placed, "The download was not placed at " + target.string() + ": a file is already there.");
    EXPECT_EQ(seen->ends, std::vector<std::string>{"failed"});
    EXPECT_EQ(testkit::read_file(target), "the user's own file");
  });
}

// The back end's name becomes the last part of the test's name, as in "/Headless". GoogleTest
// wants these names unique and made of letters, digits and underscores, which a new back end's
// name must respect.
INSTANTIATE_TEST_SUITE_P(BackEnds, WebviewContract, ::testing::ValuesIn(all_back_ends()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace rorer_edazuri::viewcontract
