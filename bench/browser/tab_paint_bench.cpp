// A browser tab's first paint against a bare web view's, on the GTK back end:
//   - "ours" opens granted local pages as the shell does (create_browser_view: a proxy listener,
//     a private profile and a web context of its own, the hooks, the page guard's release);
//   - "bare" is plain WebKitGTK in a window of the same size over a base view, as any program
//     that shows a page in a view of its own would do it: a new view with a context and an
//     ephemeral data manager of its own, loading the page directly;
//   - each run opens ten tabs one after the other, all at the same rectangle over the window, and
//     times each from the call that creates it to the moment its page says it has painted (its
//     title changes at the animation frame after the first frame with its content); a short
//     pause between tabs lets the earlier tab's load settle, as a user's would;
//   - beside it, the part of that time the creating call takes (every tab of every run);
//   - the memory of a further tab is the process tree's growth from the first tab to the tenth,
//     divided by nine, each read a second after the tab painted (PSS, and resident pages counted
//     once);
//   - the runs go in interleaved pairs, the order switching every pair, and the figures are the
//     median and spread of the pairwise ratios.
// Run under an X server with a session bus:
//   xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- build/bench/browser/bench_browser_tab_paint

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "app/browser/view_creation.h"
#include "browser/browser_bench_app.h"
#include "common/spread.h"
#include "common/tree_memory.h"
#include "gui/gui_bench_support.h"
#include "host/gtk/gtk_backend.h"
#include "host/gtk/gtk_webview.h"
#include "host/gtk/gtk_window.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"

using namespace rorer_edazuri;
using Clock = std::chrono::steady_clock;
namespace bw = browser_webview;
using bench::spin_until;

namespace {

constexpr int kPairs = 8;
constexpr int kTabs = 10;
constexpr int kWindowWidth = 1000;
constexpr int kWindowHeight = 700;
constexpr bw::ViewBounds kTabBounds{0, 0, 600, 400, kWindowWidth};
// After a tab painted: its load finishes and its hooks report before the next tab opens.
constexpr auto kBetweenTabs = std::chrono::milliseconds(300);
// Before the memory is read: the tab's processes have settled.
constexpr auto kBeforeMemory = std::chrono::seconds(1);
constexpr auto kPaintLimit = std::chrono::seconds(60);

struct Rgb {
  int red, green, blue;
};

// Tab i's colour: far from white, from the colour of every other tab and from the base page.
Rgb tab_colour(int tab) { return {20 + 21 * tab, 180 - 13 * tab, 60 + 17 * tab}; }

std::string colour_page(const Rgb& colour) {
  char css[32];
  std::snprintf(css, sizeof css, "#%02x%02x%02x", colour.red, colour.green, colour.blue);
  return std::string("<!doctype html><html><head><title>tab</title></head><body style='margin:0;background:") + css +
         "'><script>requestAnimationFrame(() => requestAnimationFrame(() => { document.title = 'painted'; }));"
         "</script></body></html>";
}

// The tabs' pages: "/t<i>" in tab i's colour.
testkit::LoopbackServer colour_server() {
  return testkit::LoopbackServer(
      [](const testkit::SeenRequest& request) {
        int tab = 0;
        if (request.target.starts_with("/t")) tab = std::atoi(request.target.c_str() + 2);
        return testkit::LoopbackServer::answer(200, "OK", colour_page(tab_colour(tab)), "Content-Type: text/html\r\n");
      },
      testkit::kBrowserPagePorts);
}

// Whether the view's page says it has painted: its title turns "painted" at the second animation
// frame after the document was parsed, the first that follows a frame with the page's own
// content. The engine sends the title to this process as it sends any other, so both sides pay
// the same for the news.
bool says_painted(GtkWidget* view) {
  const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(view));
  return title && std::string_view(title) == "painted";
}

void settle(std::chrono::milliseconds pause) {
  const auto until = Clock::now() + pause;
  spin_until([&] { return Clock::now() >= until; });
}

struct RunFigures {
  std::vector<double> paint_ms;  // per tab, the first at [0]
  // Per tab, the part of paint_ms spent in the call that creates the tab (for the shell: its
  // proxy listener, profile folder, web context, view and hooks), before the engine has the page.
  std::vector<double> create_ms;
  double further_tab_pss_mib = 0;
  std::optional<double> further_tab_once_mib;
};

// Opens the tabs with `open_tab` (which answers the new tab's view widget, or null), timing each
// to its first paint and reading the memory after the first and the last.
base::Result<RunFigures> open_tabs(const std::function<GtkWidget*(int tab)>& open_tab) {
  RunFigures figures;
  long pss_first = 0, pss_last = 0;
  std::optional<long> once_first, once_last;
  for (int tab = 1; tab <= kTabs; ++tab) {
    const auto started = Clock::now();
    GtkWidget* view = open_tab(tab);
    figures.create_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    if (!view) return base::err("tab " + std::to_string(tab) + " could not be created");
    if (!spin_until([&] { return says_painted(view); }, kPaintLimit)) {
      const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view));
      char text[256];
      const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(view));
      GtkAllocation at;
      gtk_widget_get_allocation(view, &at);
      std::snprintf(text, sizeof text, "tab %d never painted (at %s, %.0f %% loaded, title %s, %s, %dx%d at %d,%d)", tab,
                    uri ? uri : "no address", 100 * webkit_web_view_get_estimated_load_progress(WEBKIT_WEB_VIEW(view)),
                    title ? title : "none", gtk_widget_get_mapped(view) ? "mapped" : "not mapped", at.width, at.height,
                    at.x, at.y);
      return base::err(text);
    }
    figures.paint_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    settle(kBetweenTabs);
    if (tab == 1 || tab == kTabs) {
      settle(std::chrono::duration_cast<std::chrono::milliseconds>(kBeforeMemory));
      (tab == 1 ? pss_first : pss_last) = bench::tree_pss_kib(getpid());
      (tab == 1 ? once_first : once_last) = bench::tree_resident_once_kib(getpid());
    }
  }
  figures.further_tab_pss_mib = static_cast<double>(pss_last - pss_first) / 1024.0 / (kTabs - 1);
  if (once_first && once_last) {
    figures.further_tab_once_mib = static_cast<double>(*once_last - *once_first) / 1024.0 / (kTabs - 1);
  }
  return figures;
}

base::Result<RunFigures> ours_run(const testkit::LoopbackServer& pages) {
  std::optional<base::Result<RunFigures>> result;
  bench::run_browser_bench_app("<!doctype html><body></body>", {kWindowWidth, kWindowHeight},
                               [&](host::AppHandle& app, host::gtk::GtkBackend& backend) {
    auto main = backend.webview("main");
    result = open_tabs([&](int tab) -> GtkWidget* {
      const auto id = "t" + std::to_string(tab);
      auto target = base::Url::parse(pages.url("/" + id));
      if (!target) return nullptr;
      auto created = bw::create_browser_view(app, *target, *main, id, kTabBounds);
      if (!created) {
        std::fprintf(stderr, "tab %d: %s\n", tab, created.error().c_str());
        return nullptr;
      }
      auto view = backend.webview(std::string(bw::kLabelPrefix) + id);
      return view ? GTK_WIDGET(view->view()) : nullptr;
    });
  });
  if (!result) return base::err("the shell's application did not run");
  return std::move(*result);
}

// A view with a web context and an ephemeral data manager of its own.
GtkWidget* view_of_its_own() {
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  g_object_unref(context);  // the view holds it
  return view;
}

// The bare program: a window with a base view filling it, and each tab a view of its own over it.
base::Result<RunFigures> bare_run(const testkit::LoopbackServer& pages) {
  testkit::TempHome home;
  const auto earlier_helpers = bench::webkit_helpers();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), kWindowWidth, kWindowHeight);
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(window), overlay);
  // The base view is the plainest there is, in the default web context.
  GtkWidget* base_view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(overlay), base_view);
  gtk_widget_show_all(window);
  bool base_loaded = false;
  g_signal_connect(base_view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer done) {
                     if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
                   }),
                   &base_loaded);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(base_view), "<!doctype html><body></body>", "about:blank");
  base::Result<RunFigures> result = base::err("the bare window's base view never loaded");
  if (spin_until([&] { return base_loaded; })) {
    result = open_tabs([&](int tab) -> GtkWidget* {
      GtkWidget* view = view_of_its_own();
      gtk_widget_set_halign(view, GTK_ALIGN_START);
      gtk_widget_set_valign(view, GTK_ALIGN_START);
      gtk_widget_set_size_request(view, static_cast<int>(kTabBounds.width), static_cast<int>(kTabBounds.height));
      gtk_overlay_add_overlay(GTK_OVERLAY(overlay), view);
      gtk_widget_show(view);
      webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), pages.url("/t" + std::to_string(tab)).c_str());
      return view;
    });
  }
  gtk_widget_destroy(window);
  bench::wait_for_webkit_helpers_to_end(earlier_helpers);
  return result;
}

void BM_TabFirstPaint(benchmark::State& state) {
  auto pages = colour_server();
  for (auto _ : state) {
    // Untimed: the first run of each warms the disk cache and the engine's own caches.
    for (auto* run : {&ours_run, &bare_run}) {
      if (auto warm = run(pages); !warm) {
        state.SkipWithError(warm.error().c_str());
        return;
      }
    }
    std::vector<double> ours_first, bare_first, first_ratios, ours_tenth, bare_tenth, tenth_ratios, ours_mid,
        bare_mid, mid_ratios, ours_pss, bare_pss, ours_once, bare_once, ours_create, bare_create;
    for (int pair = 0; pair < kPairs; ++pair) {
      const bool ours_first_in_pair = pair % 2 == 0;
      auto first = (ours_first_in_pair ? ours_run : bare_run)(pages);
      if (!first) {
        state.SkipWithError(first.error().c_str());
        return;
      }
      auto second = (ours_first_in_pair ? bare_run : ours_run)(pages);
      if (!second) {
        state.SkipWithError(second.error().c_str());
        return;
      }
      const RunFigures& o = ours_first_in_pair ? *first : *second;
      const RunFigures& b = ours_first_in_pair ? *second : *first;
      // The median of tabs 2 to 10: every tab after the first, less noisy than the tenth alone.
      const double o_mid = bench::spread_of({o.paint_ms.begin() + 1, o.paint_ms.end()}).median;
      const double b_mid = bench::spread_of({b.paint_ms.begin() + 1, b.paint_ms.end()}).median;
      std::fprintf(stderr,
                   "pair %2d: ours first %6.1f tenth %6.1f tabs 2-10 %6.1f ms, %5.1f MiB PSS %5.1f MiB once a tab;"
                   " bare first %6.1f tenth %6.1f tabs 2-10 %6.1f ms, %5.1f MiB PSS %5.1f MiB once a tab\n",
                   pair + 1, o.paint_ms.front(), o.paint_ms.back(), o_mid, o.further_tab_pss_mib,
                   o.further_tab_once_mib.value_or(0), b.paint_ms.front(), b.paint_ms.back(), b_mid,
                   b.further_tab_pss_mib, b.further_tab_once_mib.value_or(0));
      ours_first.push_back(o.paint_ms.front());
      bare_first.push_back(b.paint_ms.front());
      first_ratios.push_back(o.paint_ms.front() / b.paint_ms.front());
      ours_tenth.push_back(o.paint_ms.back());
      bare_tenth.push_back(b.paint_ms.back());
      tenth_ratios.push_back(o.paint_ms.back() / b.paint_ms.back());
      ours_mid.push_back(o_mid);
      bare_mid.push_back(b_mid);
      mid_ratios.push_back(o_mid / b_mid);
      ours_create.insert(ours_create.end(), o.create_ms.begin(), o.create_ms.end());
      bare_create.insert(bare_create.end(), b.create_ms.begin(), b.create_ms.end());
      ours_pss.push_back(o.further_tab_pss_mib);
      bare_pss.push_back(b.further_tab_pss_mib);
      if (o.further_tab_once_mib && b.further_tab_once_mib) {
        ours_once.push_back(*o.further_tab_once_mib);
        bare_once.push_back(*b.further_tab_once_mib);
      }
    }
    auto report = [&](const char* name, const std::vector<double>& ours, const std::vector<double>& bare,
                      const std::vector<double>& ratios) {
      const auto ratio = bench::spread_of(ratios);
      state.counters[std::string(name) + "_ours_ms"] = bench::spread_of(ours).median;
      state.counters[std::string(name) + "_bare_ms"] = bench::spread_of(bare).median;
      state.counters[std::string(name) + "_ratio"] = ratio.median;
      state.counters[std::string(name) + "_ratio_low"] = ratio.low;
      state.counters[std::string(name) + "_ratio_high"] = ratio.high;
    };
    report("first", ours_first, bare_first, first_ratios);
    report("tenth", ours_tenth, bare_tenth, tenth_ratios);
    report("later", ours_mid, bare_mid, mid_ratios);
    state.counters["create_ours_ms"] = bench::spread_of(ours_create).median;
    state.counters["create_bare_ms"] = bench::spread_of(bare_create).median;
    state.counters["tab_ours_PSS_MiB"] = bench::spread_of(ours_pss).median;
    state.counters["tab_bare_PSS_MiB"] = bench::spread_of(bare_pss).median;
    if (!ours_once.empty()) {
      state.counters["tab_ours_once_MiB"] = bench::spread_of(ours_once).median;
      state.counters["tab_bare_once_MiB"] = bench::spread_of(bare_once).median;
    }
    state.counters["pairs"] = kPairs;
    state.SetIterationTime(bench::spread_of(ours_tenth).median / 1000.0);
  }
}
// One iteration holds all the pairs; its time is the shell's median tenth tab.
BENCHMARK(BM_TabFirstPaint)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench::run_gtk_benchmarks(argc, argv, "bench_browser_tab_paint"); }
