// IPC on the GTK back end, timed inside the page: the round trip of a small command, and an
// 8 MiB raw chunk whose size the handler's answer must confirm. Each benchmark runs the page's
// timing loop several times and reports the median over them with its lowest and highest; the
// start-up and memory of the real shell are bench_gui_startup.
// Needs an X display (xvfb-run -a bench_gui_host).

#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "common/spread.h"
#include "gui/gui_bench_support.h"
#include "host/app.h"
#include "host/gtk/gtk_webview.h"

using namespace rorer_edazuri;
using bench::spin_until;

namespace {

const char* kPage =
    "<!doctype html><html><head><meta charset=utf-8><title>bench</title></head>"
    "<body style=\"margin:0;background:#fff\"><h1>BRIX Bot</h1></body></html>";

// What the page's timing loop answered: its median in milliseconds, or its error text.
std::optional<base::Json> run_in_page(host::gtk::GtkHostWebview& main, const char* script) {
  main.eval(std::string("window.__answer = undefined; (") + script +
                ")().then(m => { window.__answer = m; }, e => { window.__answer = String(e); }); null",
            [](base::Result<base::Json>) {});
  std::optional<base::Json> answer;
  spin_until([&] {
    std::optional<base::Result<base::Json>> polled;
    main.eval("window.__answer === undefined ? null : window.__answer",
              [&](base::Result<base::Json> r) { polled.emplace(std::move(r)); });
    spin_until([&] { return polled.has_value(); });
    if (polled && *polled && !(*polled)->is_null()) answer = **polled;
    return answer.has_value();
  });
  return answer;
}

void BM_Ipc(benchmark::State& state, const char* script) {
  std::vector<double> medians;
  std::string failure;
  auto ran = bench::run_bench_app(
      [](host::Builder& builder) {
        host::WebviewConfig view;
        view.label = "main";
        view.url = "/index.html";
        builder.main_window(host::WindowConfig{}, view)
            .asset_handler([](const host::AssetRequest&) {
              return host::AssetResponse{200, {{"Content-Type", "text/html"}}, kPage};
            })
            .commands(std::move(host::CommandContract::make({{"ping", host::CommandMode::sync}})).value(),
                      {{"ping", [](host::CommandContext& context) -> host::CommandResult {
                          const auto* raw = context.call().raw();
                          return host::reply(raw ? base::Json(raw->bytes.size()) : base::Json("pong"));
                        }}});
      },
      [&](host::AppHandle&, host::gtk::GtkBackend& backend) {
        auto main = backend.webview("main");
        for (auto _ : state) {
          auto answer = run_in_page(*main, script);
          if (!answer || !answer->is_number()) {
            failure = answer ? "The page's timing loop failed: " + answer->dump() : "The page did not answer.";
            break;
          }
          medians.push_back(answer->get<double>());
          state.SetIterationTime(medians.back() / 1000.0);
        }
      });
  if (!ran) failure = ran.error();
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  const auto spread = bench::spread_of(medians);
  // In microseconds: a small call's figure is a fraction of a millisecond.
  state.counters["p50_us"] = spread.median * 1000;
  state.counters["low_us"] = spread.low * 1000;
  state.counters["high_us"] = spread.high * 1000;
}

// WebKit coarsens the page's clock to a tenth of a millisecond or worse, so small calls are timed
// in batches of a hundred, which gives the per-call figure to a microsecond; the answer is the
// median batch's mean.
constexpr const char* kSmallCalls =
    "async () => { const times = []; for (let b = 0; b < 31; b++) { const t = performance.now();"
    " for (let i = 0; i < 100; i++) await __BRIX_HOST__.invoke('ping', {n: i});"
    " times.push((performance.now() - t) / 100); } times.sort((a, b) => a - b); return times[15]; }";
// Each answer must be the chunk's size: a call that lost bytes on the way is an error, not a
// fast call.
constexpr const char* kRawChunks =
    "async () => { const chunk = new Uint8Array(8388608); for (let i = 0; i < chunk.length; i += 4096) chunk[i] = i & 255;"
    " const times = []; for (let i = 0; i < 9; i++) { const t = performance.now();"
    " const size = await __BRIX_HOST__.invoke('ping', chunk, {headers: {'x-vozev-save-token': 'bench'}});"
    " times.push(performance.now() - t);"
    " if (size !== chunk.length) throw new Error('the handler received ' + size + ' of ' + chunk.length + ' bytes'); }"
    " times.sort((a, b) => a - b); return times[4]; }";

BENCHMARK_CAPTURE(BM_Ipc, small_command_round_trip, kSmallCalls)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ipc, raw_chunk_8MiB, kRawChunks)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench::run_gtk_benchmarks(argc, argv, "bench_gui_host"); }
