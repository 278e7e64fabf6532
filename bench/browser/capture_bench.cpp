// browser_capture of a 1280 x 800 tab on the GTK back end: from the call to the PNG bytes, for the
// shown tab (captured where it is) and for a hidden one (parked, given its render wait, captured
// and hidden again). The page comes from a loopback server (browser_bench_app.h).
// Needs an X display (xvfb-run -a bench_browser_capture).

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/browser/browser_capture.h"
#include "app/browser/browser_views.h"
#include "app/browser/view_creation.h"
#include "host/app.h"
#include "host/gtk/gtk_backend.h"
#include "host/gtk/gtk_webview.h"
#include "browser/browser_bench_app.h"
#include "gui/gui_bench_support.h"

using namespace rorer_edazuri;
using Clock = std::chrono::steady_clock;
namespace bw = browser_webview;
using bench::spin_until;

namespace {

const std::string kPage =
    "<!doctype html><html><head><title>tab</title></head><body style='margin:0'>"
    "<div style='height:800px;background:linear-gradient(#08f,#f80)'></div></body></html>";

// Runs `body` with a fresh application showing one loaded 1280 x 800 tab "c".
void with_tab(const std::function<void(host::AppHandle&, BrowserViews&)>& body) {
  bench::run_browser_bench_app(kPage, {1280, 800}, [&](host::AppHandle& app, host::gtk::GtkBackend& backend) {
    auto main = backend.webview("main");
    const double width = main->bounds().width;
    auto target = base::Url::parse("http://bench.test/capture").value();
    auto created = bw::create_browser_view(app, target, *main, "c", bw::ViewBounds{0, 0, 1280, 800, width});
    auto tab = created ? backend.webview(std::string(bw::kLabelPrefix) + "c") : nullptr;
    if (tab && spin_until([&] { return tab->loads_finished() > 0; })) body(app, app.state<BrowserViews>());
  });
}

// One capture from the call to its answer; nothing when it failed.
std::optional<double> capture_ms(host::AppHandle& app) {
  auto answer = std::make_shared<std::optional<host::IpcAnswer>>();
  auto target = browser_capture::choose_target(app, "main", std::string("c"), std::nullopt);
  if (!target) return std::nullopt;
  const auto started = Clock::now();
  browser_capture::capture(app, app.try_state<BrowserViews>(), std::move(*target),
                           host::Responder("browser_capture", [answer](host::IpcAnswer a) { *answer = std::move(a); }));
  if (!spin_until([&] { return answer->has_value(); })) return std::nullopt;
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  if ((*answer)->kind != host::IpcAnswer::Kind::bytes) return std::nullopt;
  return ms;
}

void BM_Capture(benchmark::State& state, bool parked) {
  with_tab([&](host::AppHandle& app, BrowserViews& views) {
    auto view = app.get_webview(std::string(bw::kLabelPrefix) + "c");
    views.set_shown_tab(parked ? std::nullopt : std::optional<std::string>("c"));
    for (auto _ : state) {
      if (parked) {
        (void)view->hide();
        spin_until([&] { return !view->is_visible(); });
      }
      auto ms = capture_ms(app);
      if (!ms) {
        state.SkipWithError("the capture failed");
        return;
      }
      state.SetIterationTime(*ms / 1000.0);
    }
  });
}
BENCHMARK_CAPTURE(BM_Capture, unparked, false)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Capture, parked, true)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench::run_gtk_benchmarks(argc, argv, "bench_browser_capture"); }
