// Browser tabs as real WebKitGTK views behind the real proxy: public tabs share one web context,
// a granted local page loads through its own listener and folder, which its tab's end removes,
// links out of its origin are refused before any request leaves, pages never open windows, and a
// tab whose proxy cannot run does not open at all; a shown tab is on screen and a parked one is
// not.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "app/browser/address_watcher.h"
#include "app/browser/browser_events.h"
#include "app/browser/browser_views.h"
#include "app/browser/new_tab_allowance.h"
#include "app/browser/site_answer_wait.h"
#include "app/browser/view_creation.h"
#include "app/browser_net/downloads/browser_downloads_state.h"
#include "app/browser_net/proxy/browser_proxy.h"
#include "app/browser_net/downloads/download_hook.h"
#include "app/browser_net/downloads/download_list.h"
#include "app/browser_net/downloads/download_prompts.h"
#include "app/commands/command_table.h"
#include "base/time_limit.h"
#include "platform/file_origin.h"
#include "platform/known_folders.h"
#include "gui/gui_harness.h"
#include "gui/window_pixels.h"
#include "host/gtk/gtk_window.h"
#include "support/loopback_server.h"

namespace rorer_edazuri {
namespace {

using guitest::GuiContext;
namespace bw = browser_webview;



// The browser events the application sent (native listeners read their values).
struct Heard {
  std::mutex mutex;
  std::vector<base::Json> events;
  bool has(const std::string& text) {
    const auto wanted = base::Json::parse(text);
    std::lock_guard<std::mutex> lock(mutex);
    return std::find(events.begin(), events.end(), wanted) != events.end();
  }
};

void run_browser(browser_proxy::ProxyOptions options, const std::function<void(GuiContext&, Heard&)>& body) {
  testkit::TempHome home;
  home.env().set("TMPDIR", home.home().string());
  auto heard = std::make_shared<Heard>();
  guitest::run_app(
      guitest::standard_bundle(),
      [&](host::Builder& builder) {
        auto proxy = std::make_shared<BrowserProxy>(options);
        builder.manage(std::make_shared<BrowserViews>())
            .manage(std::make_shared<BrowserDownloads>())
            .manage(proxy)
            .manage(std::shared_ptr<bw::BrowserNetwork>(proxy));
        commands::register_commands(builder);
      },
      [&](GuiContext& gui) {
        ASSERT_TRUE(guitest::wait_loaded(*gui.main_view()));
        gui.app.listen(std::string(bw::kBrowserEvent), [heard](const std::string&, const base::Json& payload) {
          std::lock_guard<std::mutex> lock(heard->mutex);
          heard->events.push_back(payload);
        });
        gui.app.set_download_handler([&app = gui.app](std::shared_ptr<host::Download> download) {
          bw::handle_download_starting(app, download);
        });
        body(gui, *heard);
        gui.app.state<BrowserViews>().stop_watcher();
      });
}

// Sends a command as the main page does, from any thread: its answer, to come.
std::future<host::IpcAnswer> send(GuiContext& gui, const std::string& name, base::Json args) {
  auto promise = std::make_shared<std::promise<host::IpcAnswer>>();
  auto answer = promise->get_future();
  host::IpcCall ipc;
  ipc.name = name;
  ipc.payload = std::move(args);
  ipc.caller = host::CallerInfo{"main", "main", true, std::string(host::kAppOrigin)};
  ipc.responder = host::Responder(name, [promise](host::IpcAnswer given) { promise->set_value(std::move(given)); });
  gui.app.handle_ipc(std::move(ipc));
  return answer;
}

// Calls a command as the main page does, from any thread: the answer once it came (on the main
// thread the loop turns meanwhile).
host::IpcAnswer call(GuiContext& gui, const std::string& name, base::Json args) {
  auto answer = send(gui, name, std::move(args));
  if (gui.backend.on_main_thread()) {
    EXPECT_TRUE(guitest::spin_until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  } else if (answer.wait_for(guitest::kDeadline) != std::future_status::ready) {
    return host::IpcAnswer::failure("no answer");
  }
  return answer.get();
}

std::string error_of(const host::IpcAnswer& answer) {
  return answer.kind == host::IpcAnswer::Kind::error ? answer.error : "";
}

// The tab's events of one kind, in the order they came.
std::vector<base::Json> events_of(Heard& heard, const std::string& tab, const std::string& kind) {
  std::lock_guard<std::mutex> lock(heard.mutex);
  std::vector<base::Json> found;
  for (const auto& event : heard.events) {
    if (event.value("tabId", "") == tab && event.value("kind", "") == kind) found.push_back(event);
  }
  return found;
}

// A file the view cannot show: it is downloaded.
std::string attachment_answer() {
  return testkit::LoopbackServer::answer(200, "OK", "file bytes",
                                         "Content-Type: application/octet-stream\r\n"
                                         "Content-Disposition: attachment; filename=\"notes.bin\"\r\n");
}

// A local page with a link to a second one, and a file offered for download, granted to `tab`.
struct LinkedPages {
  testkit::LoopbackServer server{[](const testkit::SeenRequest& request) {
                                   if (request.target.starts_with("/file")) return attachment_answer();
                                   const std::string title = request.target == "/b" ? "second" : "first";
                                   return testkit::LoopbackServer::answer(
                                       200, "OK",
                                       "<!doctype html><title>" + title + "</title><body>"
                                       "<a id=next href='/b' style='display:block;width:80px;height:30px'>next</a>"
                                       "<a id=file href='/file-linked' style='display:block;width:80px;height:30px'>file</a>"
                                       "</body>",
                                       "Content-Type: text/html\r\n");
                                 },
                                 testkit::kBrowserPagePorts};
  LinkedPages(GuiContext& gui, const std::string& tab) {
    auto& views = gui.app.state<BrowserViews>();
    views.grant(tab, base::Url::parse(server.url()).value().origin());
  }
};

bool has_title(host::gtk::GtkHostWebview& view, const std::string& title) {
  auto text = guitest::eval(view, "document.readyState === 'complete' ? document.title : ''");
  return text && *text == title;
}

// Opens `tab` on the first of the linked pages and waits until it shows; the view, or nothing.
std::shared_ptr<host::gtk::GtkHostWebview> open_first_page(GuiContext& gui, LinkedPages& pages, const std::string& tab) {
  auto opened = bw::create_browser_view(gui.app, base::Url::parse(pages.server.url("/")).value(),
                                        *gui.app.get_webview("main"), tab, bw::ViewBounds{0, 0, 400, 300, 760});
  EXPECT_TRUE(opened) << opened.error();
  auto view = gui.backend.webview(std::string(bw::kLabelPrefix) + tab);
  if (!opened || !view || !guitest::spin_until([&] { return has_title(*view, "first"); })) return nullptr;
  return view;
}

base::Result<std::shared_ptr<host::Webview>> open_tab(GuiContext& gui, const std::string& tab, const std::string& url) {
  return bw::create_browser_view(gui.app, base::Url::parse(url).value(), *gui.app.get_webview("main"), tab,
                                 bw::ViewBounds{0, 0, 400, 300, 760});
}

TEST(BrowserTabs, PublicTabsShareOneContextAGrantedPageHasItsOwn) {
  run_browser({}, [](GuiContext& gui, Heard&) {
    const auto before = gui.backend.context_count();
    ASSERT_TRUE(open_tab(gui, "a", "http://example.com/"));
    ASSERT_TRUE(open_tab(gui, "b", "http://example.org/"));
    EXPECT_EQ(gui.backend.context_of("vozev-browser-a"), gui.backend.context_of("vozev-browser-b"));
    EXPECT_NE(gui.backend.context_of("vozev-browser-a"), gui.backend.context_of("main"));
    EXPECT_EQ(gui.backend.context_count(), before + 1);
    // A view of the shared folder that asks for another proxy still gets the folder's one context:
    // a second would be a second network process writing the same databases.
    host::WebviewConfig stray;
    stray.label = "stray";
    stray.url = "about:blank";
    stray.data_dir = (*gui.app.paths().app_local_data_dir() / bw::kBrowserProfileFolder).string();
    stray.proxy_url = "http://127.0.0.1:9";
    ASSERT_TRUE(gui.app.create_webview("main", stray));
    EXPECT_EQ(gui.backend.context_of("stray"), gui.backend.context_of("vozev-browser-a"));
    EXPECT_EQ(gui.backend.context_count(), before + 1);
    ASSERT_TRUE(gui.app.close_webview("stray"));

    testkit::LoopbackServer local([](const testkit::SeenRequest&) { return testkit::LoopbackServer::answer(200, "OK", "x"); },
                                  testkit::kBrowserPagePorts);
    auto& views = gui.app.state<BrowserViews>();
    views.grant("g", base::Url::parse(local.url()).value().origin());
    ASSERT_TRUE(open_tab(gui, "g", local.url()));
    EXPECT_NE(gui.backend.context_of("vozev-browser-g"), gui.backend.context_of("vozev-browser-a"));
    EXPECT_EQ(gui.backend.context_count(), before + 2);

    // The shared profile's context goes with the last of its views.
    ASSERT_TRUE(gui.app.close_webview("vozev-browser-a"));
    EXPECT_EQ(gui.backend.context_count(), before + 2);
    ASSERT_TRUE(gui.app.close_webview("vozev-browser-b"));
    EXPECT_EQ(gui.backend.context_count(), before + 1);
  });
}

TEST(BrowserTabs, AGrantedLocalPageStaysInItsOriginAndOpensNoWindows) {
  run_browser({}, [](GuiContext& gui, Heard& heard) {
    testkit::LoopbackServer other([](const testkit::SeenRequest&) { return testkit::LoopbackServer::answer(200, "OK", "other"); },
                                  testkit::kBrowserPagePorts);
    const std::string page = "<!doctype html><html><body><p id=t>local page</p></body></html>";
    testkit::LoopbackServer local(
        [&](const testkit::SeenRequest&) {
          return testkit::LoopbackServer::answer(200, "OK", page, "Content-Type: text/html\r\n");
        },
        testkit::kBrowserPagePorts);
    auto& views = gui.app.state<BrowserViews>();
    views.grant("g", base::Url::parse(local.url()).value().origin());
    auto tab = open_tab(gui, "g", local.url("/"));
    ASSERT_TRUE(tab) << tab.error();
    auto view = gui.backend.webview("vozev-browser-g");
    ASSERT_TRUE(view);
    ASSERT_TRUE(guitest::spin_until([&] {
      auto text = guitest::eval(*view, "document.getElementById('t')?.textContent ?? ''");
      return text && *text == "local page";
    }));
    std::string listener;
    std::filesystem::path folder;
    {
      auto local_page = views.local_page_of("g");
      ASSERT_TRUE(local_page);
      listener = local_page->proxy_address;
      folder = local_page->profile_dir;
    }
    EXPECT_TRUE(testkit::accepts_connections(listener));
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_TRUE(guitest::spin_until(
        [&] { return heard.has(R"({"kind":"load","tabId":"g","url":")" + local.url("/") + R"(","loading":false})"); }));

    // A link to another local port: refused, and that server never hears of it.
    ASSERT_TRUE(guitest::eval(*view, "location.href = " + base::Json(other.url("/")).dump() + "; true"));
    EXPECT_TRUE(guitest::spin_until(
        [&] { return heard.has(R"({"kind":"refused","tabId":"g","url":")" + other.url("/") + R"("})"); }));
    guitest::spin_until([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(other.connections_accepted(), 0);

    // window.open and a link with a target: "newTab", and no view.
    const auto labels = gui.app.webview_labels();
    const std::pair<const char*, std::string> openers[] = {
        {"const e = document.createElement('button'); e.onclick = () => window.open('https://example.com/w');",
         "https://example.com/w"},
        {"const e = document.createElement('a'); e.href = 'https://example.com/l'; e.target = '_blank';",
         "https://example.com/l"},
    };
    for (const auto& [make, url] : openers) {
      ASSERT_TRUE(guitest::eval(*view, std::string("{ document.getElementById('o')?.remove(); ") + make +
                                           " e.id = 'o'; e.textContent = 'open';"
                                           " e.style.cssText = 'display:block;width:80px;height:30px';"
                                           " document.body.appendChild(e); } true"));
      ASSERT_TRUE(guitest::click_element(*view, "#o"));
      EXPECT_TRUE(guitest::spin_until([&] { return heard.has(R"({"kind":"newTab","tabId":"g","url":")" + url + R"("})"); }))
          << url;
    }
    EXPECT_EQ(gui.app.webview_labels(), labels);

    // A public tab's processes, started while the granted tab's listener is open, outlive it:
    // they hold none of its descriptors.
    ASSERT_TRUE(open_tab(gui, "p", "http://example.com/"));
    // The tab's end stops its listener and deletes its folder.
    ASSERT_TRUE(bw::forget_browser_view(gui.app, **tab));
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_EQ(gui.app.get_webview("vozev-browser-g"), nullptr);
    // The listener closes on the proxy's own threads, right after.
    EXPECT_TRUE(guitest::spin_until([&] { return !testkit::accepts_connections(listener); }));
  });
}

TEST(BrowserTabs, WithoutItsProxyAPublicTabDoesNotOpen) {
  browser_proxy::ProxyOptions options;
  options.listen_address = "192.0.2.1";  // not an address of this machine: the proxy cannot start
  run_browser(options, [](GuiContext& gui, Heard&) {
    auto tab = open_tab(gui, "p", "http://example.com/");
    ASSERT_FALSE(tab);
    EXPECT_FALSE(tab.error().empty());
    EXPECT_EQ(gui.app.get_webview("vozev-browser-p"), nullptr);
    // The failure is kept: a second tab fails the same way, without a new attempt going direct.
    EXPECT_EQ(open_tab(gui, "q", "http://example.com/").error(), tab.error());
  });
}

// What the screen can prove of a parked tab: its view lies left of the window, where the X server
// keeps no pixels of it, so the check is that the tab's page no longer shows anywhere inside the
// window (the main page shows where it was), while the same tab shown did fill its rectangle.
TEST(BrowserTabs, AShownTabIsOnScreenAndAParkedOneIsNot) {
  run_browser({}, [](GuiContext& gui, Heard&) {
    testkit::LoopbackServer local(
        [](const testkit::SeenRequest&) {
          return testkit::LoopbackServer::answer(
              200, "OK", "<!doctype html><html><body style='margin:0;background:#ff00ff'></body></html>",
              "Content-Type: text/html\r\n");
        },
        testkit::kBrowserPagePorts);
    auto& views = gui.app.state<BrowserViews>();
    views.grant("s", base::Url::parse(local.url()).value().origin());
    ASSERT_TRUE(guitest::spin_until([&] { return gui.backend.window("main")->x11_id() != 0; }));
    auto tab = open_tab(gui, "s", local.url("/"));
    ASSERT_TRUE(tab) << tab.error();
    // The real allocation, once the toolkit has placed the view.
    ASSERT_TRUE(guitest::spin_until([&] { return (*tab)->bounds().width == 400 && (*tab)->bounds().height == 300; }));
    const host::LogicalRect shown = (*tab)->bounds();
    const int x = static_cast<int>(shown.x), y = static_cast<int>(shown.y);
    int seen = 0;
    EXPECT_TRUE(guitest::spin_until([&] {
      seen = guitest::pixels_of_colour(gui.backend, "main", {x, y, 400, 300}, 255, 0, 255);
      return seen == 400 * 300;
    })) << seen << " of the shown tab's pixels are its page's";

    ASSERT_TRUE(bw::set_view_bounds(**tab, bw::parked_rect(shown)));
    ASSERT_TRUE(guitest::spin_until([&] { return (*tab)->bounds().x == -64 - 400; })) << (*tab)->bounds().x;
    EXPECT_TRUE(guitest::spin_until([&] {
      seen = guitest::pixels_of_colour(gui.backend, "main", {0, 0, 760, 560}, 255, 0, 255);
      return seen == 0;
    })) << seen << " of the window's pixels still show the parked tab";
    EXPECT_GT(guitest::pixels_of_colour(gui.backend, "main", {x, y, 400, 300}, 10, 200, 30), 0)
        << "the main page shows where the tab was";
  });
}

TEST(BrowserTabs, ADownloadIsStagedAskedAboutThenPlacedOrCancelled) {
  run_browser({}, [](GuiContext& gui, Heard& heard) {
    const std::string content(256 * 1024, 'd');
    testkit::LoopbackServer local(
        [&](const testkit::SeenRequest& request) {
          if (request.target.starts_with("/file")) {
            return testkit::LoopbackServer::answer(
                200, "OK", content,
                "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"report.bin\"\r\n");
          }
          return testkit::LoopbackServer::answer(200, "OK", "<!doctype html><p id=t>files</p>", "Content-Type: text/html\r\n");
        },
        testkit::kBrowserPagePorts);
    auto& views = gui.app.state<BrowserViews>();
    views.grant("d", base::Url::parse(local.url()).value().origin());
    ASSERT_TRUE(open_tab(gui, "d", local.url("/")));
    auto view = gui.backend.webview("vozev-browser-d");
    ASSERT_TRUE(view);
    ASSERT_TRUE(guitest::spin_until([&] {
      auto text = guitest::eval(*view, "document.getElementById('t')?.textContent ?? ''");
      return text && *text == "files";
    }));
    auto& downloads = gui.app.state<BrowserDownloads>();
    // Starts a download from the page and answers the prompt's id and staged file once complete.
    auto download_once = [&](const std::string& path) -> std::pair<std::string, std::filesystem::path> {
      const auto before = [&] {
        std::lock_guard<std::mutex> lock(heard.mutex);
        return heard.events.size();
      }();
      EXPECT_TRUE(guitest::eval(*view, "location.href = " + base::Json(local.url(path)).dump() + "; true"));
      std::string id;
      EXPECT_TRUE(guitest::spin_until([&] {
        std::lock_guard<std::mutex> lock(heard.mutex);
        for (auto i = before; i < heard.events.size(); ++i) {
          if (heard.events[i]["kind"] == "downloadPrompt") {
            EXPECT_EQ(heard.events[i]["name"], "report.bin");
            EXPECT_EQ(heard.events[i]["url"], local.url(path));
            // The length the server announced, for the prompt to show.
            EXPECT_EQ(heard.events[i]["size"], content.size());
            id = heard.events[i]["id"].get<std::string>();
            return true;
          }
        }
        return false;
      }));
      std::filesystem::path staged;
      if (!id.empty()) staged = downloads.pending.lock()->at(id).staged_path;
      return {id, staged};
    };

    auto [allowed, staged] = download_once("/file-1");
    ASSERT_FALSE(allowed.empty());
    // The engine writes into the staging folder, and the file waits there for the answer.
    ASSERT_TRUE(guitest::spin_until([&] {
      std::error_code ec;
      return std::filesystem::file_size(staged, ec) == content.size() &&
             downloads.pending.lock()->at(allowed).outcome == browser_downloads::DownloadOutcome::Completed;
    }));
    const auto downloads_dir = platform::known_folder(platform::KnownFolder::downloads).value();
    EXPECT_FALSE(std::filesystem::exists(downloads_dir / "report.bin"));
    ASSERT_TRUE(browser_downloads::answer_prompt(gui.app, downloads, allowed, true, false));
    ASSERT_TRUE(guitest::spin_until([&] { return std::filesystem::exists(downloads_dir / "report.bin"); }));
    EXPECT_TRUE(guitest::spin_until([&] {
      std::lock_guard<std::mutex> lock(heard.mutex);
      return std::any_of(heard.events.begin(), heard.events.end(), [&](const base::Json& event) {
        return event["kind"] == "download" && event["promptId"] == allowed && event["success"] == true;
      });
    }));
    std::error_code ec;
    EXPECT_EQ(std::filesystem::file_size(downloads_dir / "report.bin", ec), content.size());
    EXPECT_EQ(platform::file_origin_url(downloads_dir / "report.bin"), local.url("/file-1"));
    EXPECT_FALSE(std::filesystem::exists(staged.parent_path()));

    // Refused: the engine's download is cancelled and its staging folder goes.
    auto [refused, refused_staged] = download_once("/file-2");
    ASSERT_FALSE(refused.empty());
    ASSERT_TRUE(browser_downloads::answer_prompt(gui.app, downloads, refused, false, false));
    EXPECT_TRUE(guitest::spin_until([&] {
      return !downloads.pending.lock()->contains(refused) && !std::filesystem::exists(refused_staged.parent_path());
    }));
    EXPECT_FALSE(std::filesystem::exists(downloads_dir / "report (2).bin"));
  });
}

// Back and Forward as the engine keeps them: the blank page a view begins on is nothing to go
// back to, a followed link is, and after Back the page ahead is there to go forward to.
TEST(BrowserTabs, BackAndForwardFollowTheEnginesOwnHistory) {
  run_browser({}, [](GuiContext& gui, Heard& heard) {
    LinkedPages pages(gui, "h");
    auto view = open_first_page(gui, pages, "h");
    ASSERT_TRUE(view);
    // The flags the front end last heard, once they match what the view says.
    auto heard_flags = [&](bool back, bool forward) {
      return guitest::spin_until([&] {
        auto history = events_of(heard, "h", "history");
        return view->history() == host::HistoryFlags{back, forward} && !history.empty() &&
               history.back()["canGoBack"] == back && history.back()["canGoForward"] == forward;
      });
    };
    EXPECT_TRUE(heard_flags(false, false)) << "a tab's first page";

    ASSERT_TRUE(guitest::click_element(*view, "#next"));
    ASSERT_TRUE(guitest::spin_until([&] { return has_title(*view, "second"); }));
    EXPECT_TRUE(heard_flags(true, false)) << "after a link";

    ASSERT_EQ(error_of(call(gui, "browser_view_action", {{"tabId", "h"}, {"action", "back"}})), "");
    ASSERT_TRUE(guitest::spin_until([&] { return has_title(*view, "first"); }));
    EXPECT_TRUE(heard_flags(false, true)) << "after Back";
  });
}

// A page whose address can be no base for the icon's usual place (a data: address) still says
// where its history stands; only its icon is left out.
TEST(BrowserTabs, APageOfADataAddressStillReportsItsHistory) {
  run_browser({}, [](GuiContext& gui, Heard& heard) {
    ASSERT_TRUE(open_tab(gui, "d", "data:text/html,<title>inline</title><p>words</p>"));
    auto view = gui.backend.webview(std::string(bw::kLabelPrefix) + "d");
    ASSERT_TRUE(view);
    ASSERT_TRUE(guitest::spin_until([&] { return has_title(*view, "inline"); }));
    EXPECT_TRUE(guitest::spin_until([&] { return !events_of(heard, "d", "history").empty(); }));
    const base::Json flags{{"kind", "history"}, {"tabId", "d"}, {"canGoBack", false}, {"canGoForward", false},
                           {"icon", nullptr}};
    for (const auto& history : events_of(heard, "d", "history")) EXPECT_EQ(history, flags);
  });
}

// Each page's load reaches the front end as its start, with the address being loaded, then its
// end, the first page of a new tab too; a load that turns into a download is no page load, and it
// ends on the page the tab still shows.
TEST(BrowserTabs, EveryPageLoadStartsWithItsOwnAddressAndADownloadIsNoPage) {
  run_browser({}, [](GuiContext& gui, Heard& heard) {
    LinkedPages pages(gui, "l");
    auto view = open_first_page(gui, pages, "l");
    ASSERT_TRUE(view);
    ASSERT_TRUE(guitest::click_element(*view, "#next"));
    ASSERT_TRUE(guitest::spin_until([&] { return has_title(*view, "second"); }));
    auto load = [](const std::string& url, bool loading) {
      return base::Json{{"kind", "load"}, {"tabId", "l"}, {"url", url}, {"loading", loading}};
    };
    const std::vector<base::Json> pages_loaded = {load(pages.server.url("/"), true), load(pages.server.url("/"), false),
                                                  load(pages.server.url("/b"), true), load(pages.server.url("/b"), false)};
    EXPECT_TRUE(guitest::spin_until([&] { return events_of(heard, "l", "load") == pages_loaded; }))
        << base::Json(events_of(heard, "l", "load")).dump();

    // A typed address that is a download: a prompt, which credits no page, and no page load: the
    // load ends on the page the tab still shows.
    ASSERT_EQ(error_of(call(gui, "browser_view_navigate", {{"tabId", "l"}, {"url", pages.server.url("/file-typed")}})), "");
    ASSERT_TRUE(guitest::spin_until([&] { return events_of(heard, "l", "downloadPrompt").size() == 1; }));
    EXPECT_EQ(events_of(heard, "l", "downloadPrompt")[0]["site"], "");
    auto ended_on_b = pages_loaded;
    ended_on_b.push_back(load(pages.server.url("/b"), false));
    EXPECT_TRUE(guitest::spin_until([&] { return events_of(heard, "l", "load") == ended_on_b; }))
        << base::Json(events_of(heard, "l", "load")).dump();
    EXPECT_EQ(view->url(), pages.server.url("/b"));

    // The page's own link to a file, once a page loaded since: the prompt names that page.
    ASSERT_TRUE(view->reload());
    ASSERT_TRUE(guitest::spin_until([&] { return events_of(heard, "l", "load").size() == ended_on_b.size() + 2; }));
    ASSERT_TRUE(guitest::spin_until([&] { return has_title(*view, "second"); }));
    ASSERT_TRUE(guitest::click_element(*view, "#file"));
    ASSERT_TRUE(guitest::spin_until([&] { return events_of(heard, "l", "downloadPrompt").size() == 2; }));
    EXPECT_EQ(events_of(heard, "l", "downloadPrompt")[1]["site"], pages.server.url("/b"));
  });
}

// A tab's page gets the engine's own error for the shell's schemes: neither the application's
// files nor its calls are served to it. The main webview keeps both.
TEST(BrowserTabs, ATabIsServedNeitherTheAppsFilesNorItsCalls) {
  run_browser({}, [](GuiContext& gui, Heard&) {
    LinkedPages pages(gui, "s");
    auto view = open_first_page(gui, pages, "s");
    ASSERT_TRUE(view);
    const std::string load_script =
        "new Promise((done) => { const s = document.createElement('script'); s.src = 'brix://localhost/app.js';"
        " s.onload = () => done('served'); s.onerror = () => done('refused'); document.head.appendChild(s); })";
    EXPECT_EQ(guitest::eval_async(*view, load_script).value(), "refused");
    EXPECT_EQ(guitest::eval_async(*view, "fetch('ipc://localhost/browser_view_supported', {method: 'POST', body: '{}'})"
                                         ".then(() => 'answered', () => 'refused')")
                  .value(),
              "refused");
    EXPECT_EQ(guitest::eval_async(*gui.main_view(), load_script).value(), "served");
  });
}

// Showing the shown tab again (the front end does on every resize) must never hold the browser's
// registry while it waits for the main thread, whose page hooks take the registry: the main
// thread would stand still until the wait's limit. The main thread here takes the registry as the
// hooks do, between turns of its loop, while another thread shows the tab over and over.
TEST(BrowserTabs, ShowingTheShownTabNeverHoldsTheRegistryWhileItWaitsForTheView) {
  run_browser({}, [](GuiContext& gui, Heard&) {
    LinkedPages pages(gui, "f");
    const base::Json show{{"tabId", "f"},
                          {"url", pages.server.url("/")},
                          {"bounds", {{"x", 0}, {"y", 0}, {"width", 400}, {"height", 300}, {"viewportWidth", 760}}}};
    ASSERT_EQ(error_of(call(gui, "browser_view_show", show)), "");
    auto& views = gui.app.state<BrowserViews>();
    std::atomic<bool> done{false};
    std::string failure;
    std::thread shower([&] {
      for (int i = 0; i < 200 && failure.empty(); ++i) failure = error_of(call(gui, "browser_view_show", show));
      done = true;
    });
    std::chrono::steady_clock::duration longest{};
    while (!done) {
      const auto asked = std::chrono::steady_clock::now();
      (void)views.shown_tab();  // takes the registry's lock, as the page hooks do
      longest = std::max(longest, std::chrono::steady_clock::now() - asked);
      g_main_context_iteration(nullptr, FALSE);
    }
    shower.join();
    EXPECT_EQ(failure, "");
    EXPECT_LT(longest, host::gtk::kMainThreadWaitLimit.get() / 2)
        << "the main thread waited for the registry while its holder waited for the main thread";
  });
}

// A page of its own, a file it offers in a new window (a link with a target and a script's
// window.open), and an address that answers with no content.
struct FileSite {
  testkit::LoopbackServer server{[](const testkit::SeenRequest& request) {
                                   if (request.target.starts_with("/file")) return attachment_answer();
                                   if (request.target == "/empty") return testkit::LoopbackServer::answer(204, "No Content", "");
                                   return testkit::LoopbackServer::answer(
                                       200, "OK",
                                       "<!doctype html><title>offers</title><body>"
                                       "<a id=link href='/file-link' target=_blank style='display:block;width:80px;height:30px'>link</a>"
                                       "<a id=open href='#' onclick=\"window.open('/file-open'); return false\""
                                       " style='display:block;width:80px;height:30px'>open</a></body>",
                                       "Content-Type: text/html\r\n");
                                 },
                                 testkit::kBrowserPagePorts};
  base::UrlOrigin origin() const { return base::Url::parse(server.url()).value().origin(); }
};

base::Json show_args(const std::string& tab, const std::string& url) {
  return base::Json{{"tabId", tab},
                    {"url", url},
                    {"bounds", {{"x", 0}, {"y", 0}, {"width", 400}, {"height", 300}, {"viewportWidth", 760}}}};
}

// A new tab whose only load is a file to download or an answer with no content never gets a
// page: its load still ends, on the blank page the tab began on, so the front end can stop
// waiting and say so. The file comes from a typed address, a link with a target and window.open.
TEST(BrowserTabs, ANewTabWhoseLoadEndsWithoutAPageEndsOnTheBlankPage) {
  run_browser({}, [](GuiContext& gui, Heard& heard) {
    FileSite site;
    auto& views = gui.app.state<BrowserViews>();
    auto blank_end = [](const std::string& tab) {
      return std::vector<base::Json>{{{"kind", "load"}, {"tabId", tab}, {"url", "about:blank"}, {"loading", false}}};
    };
    auto ends_blank = [&](const std::string& tab) {
      return guitest::spin_until([&] { return events_of(heard, tab, "load") == blank_end(tab); });
    };
    for (const auto& [tab, path] : {std::pair{"typed", "/file-typed"}, std::pair{"empty", "/empty"}}) {
      views.grant(tab, site.origin());
      ASSERT_EQ(error_of(call(gui, "browser_view_show", show_args(tab, site.server.url(path)))), "") << tab;
      EXPECT_TRUE(ends_blank(tab)) << tab << ": " << base::Json(events_of(heard, tab, "load")).dump();
    }
    EXPECT_TRUE(guitest::spin_until([&] { return events_of(heard, "typed", "downloadPrompt").size() == 1; }));
    EXPECT_TRUE(events_of(heard, "empty", "downloadPrompt").empty());

    // The page's own file links ask for new tabs, which the front end opens in the background.
    views.grant("offers", site.origin());
    ASSERT_EQ(error_of(call(gui, "browser_view_show", show_args("offers", site.server.url("/")))), "");
    auto offers = gui.backend.webview(std::string(bw::kLabelPrefix) + "offers");
    ASSERT_TRUE(offers);
    ASSERT_TRUE(guitest::spin_until([&] { return has_title(*offers, "offers"); }));
    for (const auto& [link, tab] : {std::pair{"#link", "linked"}, std::pair{"#open", "opened"}}) {
      const std::string file = site.server.url(std::string("/file-") + (link + 1));
      ASSERT_TRUE(guitest::click_element(*offers, link)) << link;
      ASSERT_TRUE(guitest::spin_until([&] {
        return heard.has(base::Json{{"kind", "newTab"}, {"tabId", "offers"}, {"url", file}}.dump());
      })) << link;
      views.grant(tab, site.origin());
      ASSERT_EQ(error_of(call(gui, "browser_view_open_background",
                              {{"tabId", tab}, {"url", file}, {"bounds", show_args(tab, file)["bounds"]}})),
                "")
          << tab;
      EXPECT_TRUE(ends_blank(tab)) << tab << ": " << base::Json(events_of(heard, tab, "load")).dump();
      EXPECT_TRUE(guitest::spin_until([&] { return events_of(heard, tab, "downloadPrompt").size() == 1; })) << tab;
    }
    // The page that offered them still has its own: its tab heard none of their ends.
    EXPECT_EQ(events_of(heard, "offers", "load").size(), 2u);
  });
}

// While a new tab waits for the first byte of a slow server, its view is still on the blank page
// it began on: that is no address of the tab's, and the watcher of the shown tab reports none.
TEST(BrowserTabs, ATabWaitingForItsFirstPageReportsNoBlankAddress) {
  base::ScopedTimeLimit quick(bw::kAddressPollInterval, std::chrono::milliseconds(10));
  run_browser({}, [](GuiContext& gui, Heard& heard) {
    std::atomic<bool> answer{false};
    testkit::LoopbackServer slow(
        [&](const testkit::SeenRequest&) {
          const auto limit = std::chrono::steady_clock::now() + guitest::kDeadline;
          while (!answer && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          return testkit::LoopbackServer::answer(200, "OK", "<!doctype html><title>late</title>late",
                                                 "Content-Type: text/html\r\n");
        },
        testkit::kBrowserPagePorts);
    gui.app.state<BrowserViews>().grant("w", base::Url::parse(slow.url()).value().origin());
    ASSERT_EQ(error_of(call(gui, "browser_view_show", show_args("w", slow.url("/")))), "");
    ASSERT_EQ(gui.app.state<BrowserViews>().shown_tab(), "w");
    ASSERT_TRUE(guitest::spin_until([&] { return slow.connections_accepted() > 0; }));
    // The watcher polls the shown tab every 10 ms meanwhile: the blank page has every chance to
    // be reported, if anything reports it.
    guitest::spin_until([] { return false; }, std::chrono::milliseconds(400));
    answer = true;
    ASSERT_TRUE(guitest::spin_until([&] {
      return heard.has(base::Json{{"kind", "load"}, {"tabId", "w"}, {"url", slow.url("/")}, {"loading", false}}.dump());
    }));
    std::lock_guard<std::mutex> lock(heard.mutex);
    for (const auto& event : heard.events) {
      EXPECT_FALSE(event.value("url", "").starts_with("about:")) << event.dump();
    }
  });
}

// A site that keeps a tab waiting is told of with the address the tab asks for, which the engine
// itself names only once a page comes: here a link's, reached through a redirect, while the tab
// still shows the page of the link.
TEST(BrowserTabs, ASiteThatKeepsATabWaitingIsToldOfWithTheAddressAskedFor) {
  base::ScopedTimeLimit wait(bw::kSiteAnswerWait, std::chrono::milliseconds(300));
  run_browser({}, [](GuiContext& gui, Heard& heard) {
    std::atomic<bool> answer{false};
    testkit::LoopbackServer site(
        [&](const testkit::SeenRequest& request) {
          if (request.target == "/away") return testkit::LoopbackServer::answer(302, "Found", "", "Location: /silent\r\n");
          if (request.target == "/silent") {
            const auto limit = std::chrono::steady_clock::now() + guitest::kDeadline;
            while (!answer && std::chrono::steady_clock::now() < limit) {
              std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
          }
          return testkit::LoopbackServer::answer(
              200, "OK",
              "<!doctype html><title>linking</title><a id=away href=/away style='display:block;width:80px;height:30px'>"
              "away</a>",
              "Content-Type: text/html\r\n");
        },
        testkit::kBrowserPagePorts);
    gui.app.state<BrowserViews>().grant("w", base::Url::parse(site.url()).value().origin());
    ASSERT_EQ(error_of(call(gui, "browser_view_show", show_args("w", site.url("/")))), "");
    auto view = gui.backend.webview(std::string(bw::kLabelPrefix) + "w");
    ASSERT_TRUE(view);
    ASSERT_TRUE(guitest::spin_until([&] { return has_title(*view, "linking"); }));

    ASSERT_TRUE(guitest::click_element(*view, "#away"));
    // A wait whose site answered in time may have been told of on a loaded machine; the last one
    // told is the page that never comes.
    const base::Json told{{"kind", "unanswered"}, {"tabId", "w"}, {"url", site.url("/silent")}, {"seconds", 1}};
    EXPECT_TRUE(guitest::spin_until([&] {
      const auto unanswered = events_of(heard, "w", "unanswered");
      return !unanswered.empty() && unanswered.back() == told;
    })) << base::Json(events_of(heard, "w", "unanswered")).dump();
    EXPECT_EQ(view->url(), site.url("/"));
    answer = true;
  });
}

// The front end closes a tab right after asking for its first view: the close runs on the main
// thread as it arrives, before the command making the view has even started. The view made
// afterwards must not stay, hidden and running.
TEST(BrowserTabs, ATabClosedRightAfterItsViewWasAskedForLeavesNoView) {
  run_browser({}, [](GuiContext& gui, Heard&) {
    FileSite site;
    std::vector<std::future<host::IpcAnswer>> shows;
    for (int i = 0; i < 8; ++i) {
      const std::string tab = "r" + std::to_string(i);
      gui.app.state<BrowserViews>().grant(tab, site.origin());
      shows.push_back(send(gui, i % 2 == 0 ? "browser_view_show" : "browser_view_open_background",
                           show_args(tab, site.server.url("/"))));
      // The grant stays, so that the making goes on to the end.
      ASSERT_EQ(error_of(call(gui, "browser_view_close", {{"tabId", tab}, {"forgetLocal", false}})), "");
    }
    for (auto& shown : shows) {
      ASSERT_TRUE(guitest::spin_until([&] { return shown.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
      EXPECT_EQ(error_of(shown.get()), bw::kClosedWhileMade);
    }
    for (const auto& label : gui.app.webview_labels()) EXPECT_FALSE(label.starts_with(bw::kLabelPrefix)) << label;
    for (int i = 0; i < 8; ++i) EXPECT_EQ(gui.app.state<BrowserViews>().local_page_of("r" + std::to_string(i)), std::nullopt);
  });
}

// A local page that offers buttons, each opening a new window `count` times in one click, and
// one that keeps Ctrl+P for itself. Granted to `tab` and shown in it.
struct OpeningPage {
  testkit::LoopbackServer server{[](const testkit::SeenRequest&) {
                                   return testkit::LoopbackServer::answer(
                                       200, "OK",
                                       "<!doctype html><title>opener</title><body>"
                                       "<button id=ten style='display:block;width:80px;height:30px' onclick=\""
                                       "for (let i = 0; i < 10; ++i) window.open('https://example.com/' + i)\">ten</button>"
                                       "<a id=link href='https://example.com/link' target=_blank"
                                       " style='display:block;width:80px;height:30px'>link</a>"
                                       "</body>",
                                       "Content-Type: text/html\r\n");
                                 },
                                 testkit::kBrowserPagePorts};
  std::shared_ptr<host::gtk::GtkHostWebview> view;
  OpeningPage(GuiContext& gui, const std::string& tab) {
    gui.app.state<BrowserViews>().grant(tab, base::Url::parse(server.url()).value().origin());
    auto opened = open_tab(gui, tab, server.url("/"));
    EXPECT_TRUE(opened) << opened.error();
    view = gui.backend.webview(std::string(bw::kLabelPrefix) + tab);
    if (view && !guitest::spin_until([&] { return has_title(*view, "opener"); })) view = nullptr;
  }
};

// One click whose handler calls window.open ten times opens one tab; the other nine are refused
// and told once. The next click, on a link with a target, opens one more.
TEST(BrowserTabs, OneClickOpensOneTabHoweverOftenThePageAsks) {
  base::ScopedTimeLimit gathering(bw::kRefusedTabsGathering, std::chrono::milliseconds(100));
  run_browser({}, [](GuiContext& gui, Heard& heard) {
    OpeningPage page(gui, "o");
    ASSERT_TRUE(page.view);
    ASSERT_TRUE(guitest::click_element(*page.view, "#ten"));
    const auto refused_told = [&] {
      auto told = events_of(heard, "o", "newTabsRefused");
      return told.empty() ? base::Json() : told.back();
    };
    EXPECT_TRUE(guitest::spin_until(
        [&] { return refused_told() == base::Json::parse(R"({"kind":"newTabsRefused","tabId":"o","count":9})"); }))
        << refused_told().dump();
    EXPECT_EQ(events_of(heard, "o", "newTab"),
              std::vector<base::Json>{base::Json::parse(R"({"kind":"newTab","tabId":"o","url":"https://example.com/0"})")});

    ASSERT_TRUE(guitest::click_element(*page.view, "#link"));
    ASSERT_TRUE(guitest::spin_until([&] { return events_of(heard, "o", "newTab").size() == 2; }));
    EXPECT_EQ(events_of(heard, "o", "newTab").back(),
              base::Json::parse(R"({"kind":"newTab","tabId":"o","url":"https://example.com/link"})"));
  });
}

// Ctrl+P in a tab prints its page, as the toolbar's Print does, unless the page keeps the key for
// a print of its own.
TEST(BrowserTabs, CtrlPPrintsThePageUnlessThePageTakesTheKey) {
  run_browser({}, [](GuiContext& gui, Heard&) {
    OpeningPage page(gui, "k");
    ASSERT_TRUE(page.view);
    std::vector<std::string> printed;
    gui.backend.replace_print_dialog([&](WebKitPrintOperation*, GtkWindow*, const std::string& label) {
      printed.push_back(label);
      return false;
    });
    guitest::press_key(*page.view, GDK_KEY_p, GDK_CONTROL_MASK);
    ASSERT_TRUE(guitest::spin_until([&] { return !printed.empty(); })) << "Ctrl+P printed nothing";
    EXPECT_EQ(printed, std::vector<std::string>{"vozev-browser-k"});

    // A page that handles the key itself: the shell leaves it the key. A plain key pressed after it
    // shows when the page has had both.
    ASSERT_TRUE(guitest::eval(*page.view,
                              "window.seen = []; addEventListener('keydown', e => { window.seen.push(e.key);"
                              " if (e.ctrlKey && e.key === 'p') e.preventDefault(); }); true"));
    guitest::press_key(*page.view, GDK_KEY_p, GDK_CONTROL_MASK);
    guitest::press_key(*page.view, GDK_KEY_x);
    ASSERT_TRUE(guitest::spin_until([&] {
      auto seen = guitest::eval(*page.view, "window.seen.join(',')");
      return seen && *seen == "p,x";
    }));
    guitest::spin_until([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(printed.size(), 1u) << "the page's own Ctrl+P was printed by the shell as well";
  });
}

}  // namespace
}  // namespace rorer_edazuri
