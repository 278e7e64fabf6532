// A page's calls to the shell on both roads, timed by the page itself in a real WebKitGTK view:
//   - a small JSON command ("plugin:app|version", which the front end calls) as a script message
//     and through the IPC scheme;
//   - the same command against a bare script message with a reply in the same page, batches of
//     the two alternating: the engine's own round trip is most of a small call, so the shell's
//     share is read as the ratio of the two in one run (ratio, with its lowest and highest);
//   - the floor of that ratio: a bare message relayed through a script of another world by the
//     same two event hops the shell's bridge and relay take, and nothing else;
//   - 8 MiB of bytes answered to a JSON call, on both roads;
//   - an 8 MiB raw chunk, which always takes the scheme; the page checks the answer (the size of
//     what arrived and a sample of its bytes at a prime stride, cheap enough not to weigh on the
//     figure) against what it sent, so a truncated or shifted transfer is no figure.
// WebKit rounds the page's clock to a millisecond, so small calls are timed in batches of 100: one
// batch's mean per call has a resolution of 0.01 ms. The counters are the median (p50_ms) and the
// 99th percentile (p99_ms) of the batch means, and of single calls for the chunk; each run reports
// its own counters. Each run starts the application afresh in a temporary HOME (run_bench_app).
// Run under an X server with a session bus:
//   xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- build/bench/gui/bench_gui_ipc_roads

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"
#include "gui/gui_bench_support.h"
#include "host/acl.h"
#include "host/app.h"
#include "host/command_declaration.h"
#include "host/command_router.h"
#include "host/gtk/gtk_backend.h"
#include "host/gtk/gtk_webview.h"
#include "host/plugin_core.h"

namespace rorer_edazuri {
namespace {

using bench::spin_until;

constexpr const char* kPage = "<!doctype html><html><body>ipc</body></html>";

// The page's figures as {p50, p99} in milliseconds, or {error} when a check failed.
constexpr const char* kSmallCalls = R"JS(async () => {
  const expected = await __BRIX_HOST__.invoke('plugin:app|version');
  if (expected !== '2.3.4') return {error: 'the version came back as ' + JSON.stringify(expected)};
  const batch = 100, means = [];
  for (let b = 0; b < 41; b++) {
    const start = performance.now();
    for (let i = 0; i < batch; i++) await __BRIX_HOST__.invoke('plugin:app|version');
    means.push((performance.now() - start) / batch);
  }
  means.sort((a, b) => a - b);
  return {p50: means[20], p99: means[40]};
})JS";

// A call against a bare script message of the same page: a handler of the page's own world that
// answers the same text at once, with nothing of ours on its way (no bridge, relay, checks or
// dispatch). Batches of the two alternate, the order switching every pair, so both meet the same
// machine; each pair gives one ratio of the batch means. __SETUP__ prepares the call, __CALL__
// makes it.
constexpr std::string_view kAgainstBare = R"JS(async () => {
  const bare = window.webkit.messageHandlers.bareEcho;
  __SETUP__
  const expected = await __CALL__;
  const echoed = await bare.postMessage('plugin:app|version');
  if (expected !== '2.3.4' || echoed !== '2.3.4') return {error: 'the version came back as ' + JSON.stringify([expected, echoed])};
  const batch = 100, ours = [], bares = [], ratios = [];
  const oursBatch = async () => {
    const start = performance.now();
    for (let i = 0; i < batch; i++) await __CALL__;
    return (performance.now() - start) / batch;
  };
  const bareBatch = async () => {
    const start = performance.now();
    for (let i = 0; i < batch; i++) await bare.postMessage('plugin:app|version');
    return (performance.now() - start) / batch;
  };
  for (let b = 0; b < 41; b++) {
    let o, m;
    if (b % 2 === 0) { o = await oursBatch(); m = await bareBatch(); } else { m = await bareBatch(); o = await oursBatch(); }
    ours.push(o); bares.push(m); ratios.push(o / m);
  }
  const median = (list) => list.slice().sort((a, b) => a - b)[20];
  const sorted = ratios.slice().sort((a, b) => a - b);
  return {p50: median(ours), p99: ours.slice().sort((a, b) => a - b)[40], bare_p50: median(bares),
          ratio: sorted[20], ratio_low: sorted[0], ratio_high: sorted[40]};
})JS";

std::string against_bare(std::string_view setup, std::string_view call) {
  return base::replace_all(base::replace_all(kAgainstBare, "__SETUP__", setup), "__CALL__", call);
}

// The floor of any call that keeps the message handler out of the page's reach: the same two
// event hops as the shell's bridge and relay (a text on a private element to a script of another
// world, which posts it to that world's handler and hands the answer back the same way), with
// nothing else of ours (no frame token, origin, checks or dispatch). Against the bare message it
// shows what the road itself costs, so the shell's own share is the rest.
constexpr const char* kFloorWorld = "bench-floor";
constexpr const char* kFloorRelay = R"JS((() => {
  const handler = window.webkit.messageHandlers.floorEcho;
  const take = (offer) => {
    document.removeEventListener('bench-floor-link', take, true);
    const link = offer.relatedTarget;
    offer.preventDefault();
    const answer = new CustomEvent('bench-answer');
    link.addEventListener('bench-call', (event) => {
      const detail = event.detail, at = detail.indexOf('\n'), id = detail.substring(0, at);
      handler.postMessage(detail.substring(at + 1)).then((reply) => {
        answer.initCustomEvent('bench-answer', false, false, id + '\n' + reply);
        link.dispatchEvent(answer);
      });
    });
  };
  document.addEventListener('bench-floor-link', take, true);
  return true;
})())JS";
constexpr const char* kFloorSetup = R"JS(
  const link = document.createElement('div');
  const offer = new MouseEvent('bench-floor-link', {cancelable: true, relatedTarget: link});
  document.dispatchEvent(offer);
  if (!offer.defaultPrevented) return {error: 'the floor relay did not take the element'};
  const waiting = new Map(), callEvent = new CustomEvent('bench-call');
  let calls = 0;
  link.addEventListener('bench-answer', (event) => {
    const detail = event.detail, at = detail.indexOf('\n'), id = detail.substring(0, at);
    const resolve = waiting.get(id);
    waiting.delete(id);
    resolve(detail.substring(at + 1));
  });
  const relayed = (text) => {
    calls += 1;
    const id = String(calls);
    callEvent.initCustomEvent('bench-call', false, false, id + '\n' + text);
    link.dispatchEvent(callEvent);
    return new Promise((resolve) => waiting.set(id, resolve));
  };)JS";

// A handler that answers the version the app plugin answers, in `world` (the page's own when null).
void open_echo(WebKitUserContentManager* scripts, const char* name, const char* world) {
  webkit_user_content_manager_register_script_message_handler_with_reply(scripts, name, world);
  const std::string signal = std::string("script-message-with-reply-received::") + name;
  g_signal_connect(scripts, signal.c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
                     JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "2.3.4");
                     webkit_script_message_reply_return_value(reply, answer);
                     g_object_unref(answer);
                     return TRUE;
                   }),
                   nullptr);
}

// The peers the comparisons need: the bare handler, and the floor's handler and relay in a world of
// their own. Answers whether the relay is in place.
bool open_peers(host::gtk::GtkHostWebview& main) {
  WebKitUserContentManager* scripts = webkit_web_view_get_user_content_manager(main.view());
  open_echo(scripts, "bareEcho", nullptr);
  open_echo(scripts, "floorEcho", kFloorWorld);
  std::optional<bool> relayed;
  main.eval_in_world(kFloorRelay, kFloorWorld, [&](base::Result<base::Json> done) { relayed = done && *done == true; });
  spin_until([&] { return relayed.has_value(); });
  return relayed.value_or(false);
}

constexpr const char* kRawChunks = R"JS(async () => {
  const chunk = new Uint8Array(8388608);
  for (let i = 0; i < chunk.length; i++) chunk[i] = (i * 31 + 7) & 255;
  let sample = 0;
  for (let i = 0; i < chunk.length; i += 4099) sample = (sample * 31 + chunk[i] + 1) % 1000000007;
  const times = [];
  for (let i = 0; i < 15; i++) {
    const start = performance.now();
    const answer = await __BRIX_HOST__.invoke('chunk_digest', chunk);
    times.push(performance.now() - start);
    if (answer.size !== chunk.length || answer.sample !== sample) return {error: 'the chunk arrived changed'};
  }
  times.sort((a, b) => a - b);
  return {p50: times[7], p99: times[14]};
})JS";

// What the page reported through the "report" command (the page reports instead of being polled:
// a script run in the page on every turn of the loop would compete with the calls it times).
using Report = std::optional<base::Json>;

// 8 MiB answered to a JSON call (a chunk of a file the front end imports): on the message road
// they travel as Base64, on the scheme as the answer's body. The page checks a sample of the bytes.
constexpr const char* kBytesAnswer = R"JS(async () => {
  const times = [];
  for (let i = 0; i < 15; i++) {
    const start = performance.now();
    const answer = new Uint8Array(await __BRIX_HOST__.invoke('chunk_bytes', {size: 8388608}));
    times.push(performance.now() - start);
    if (answer.length !== 8388608) return {error: 'the answer came back with ' + answer.length + ' bytes'};
    for (let j = 0; j < answer.length; j += 4099) {
      if (answer[j] !== ((j * 31 + 7) & 255)) return {error: 'the answer arrived changed at ' + j};
    }
  }
  times.sort((a, b) => a - b);
  return {p50: times[7], p99: times[14]};
})JS";

// The application the page runs in: the real app plugin (which answers "plugin:app|version"),
// the chunk commands, and "report".
struct SizeArgs {
  std::uint64_t size = 0;
  static constexpr auto fields() { return std::tuple{host::arg("size", &SizeArgs::size)}; }
};

// Bytes answered to a JSON call: byte j is (j * 31 + 7) mod 256.
host::CommandResult chunk_bytes_body(host::CommandContext&, const SizeArgs& args) {
  std::string bytes(args.size, '\0');
  for (std::size_t j = 0; j < bytes.size(); ++j) bytes[j] = static_cast<char>((j * 31 + 7) & 255);
  return host::reply_bytes(std::move(bytes));
}

void configure_bench_app(host::Builder& builder, Report& report) {
  host::WebviewConfig view;
  view.label = "main";
  view.url = "/index.html";
  builder.main_window(host::WindowConfig{}, view)
      .identity({"BRIX Bot", "dev.pelmo.vozev.bench", "2.3.4"})
      .asset_handler([](const host::AssetRequest&) {
        return host::AssetResponse{200, {{"Content-Type", "text/html"}}, kPage};
      });
  auto app = host::make_app_plugin();
  host::AclTable permissions;
  for (const auto& [command, body] : app.commands) {
    host::GrantEntry entry;
    entry.webviews = {"main"};
    permissions.allowed[host::plugin_command_key(app.name, command)].push_back(entry);
  }
  builder.plugin(std::move(app)).permissions(std::move(permissions));
  // The chunk's receiver answers what arrived, so the page can check it.
  auto chunk_bytes = host::command("chunk_bytes", host::CommandMode::sync, chunk_bytes_body);
  auto contract = host::CommandContract::make({{"chunk_digest", host::CommandMode::sync},
                                               chunk_bytes.spec,
                                               {"report", host::CommandMode::sync}});
  builder.commands(std::move(contract).value(),
                   {{"report", [&report](host::CommandContext& context) -> host::CommandResult {
                       const auto* figures = context.call().json();
                       report = figures ? *figures : base::Json{{"error", "the report was not JSON"}};
                       return host::reply(nullptr);
                     }},
                    {"chunk_bytes", chunk_bytes.body},
                    {"chunk_digest", [](host::CommandContext& context) -> host::CommandResult {
                       const auto* raw = context.call().raw();
                       if (!raw) return base::err("The chunk must be raw bytes.");
                       std::uint64_t sample = 0;
                       for (std::size_t i = 0; i < raw->bytes.size(); i += 4099) {
                         sample = (sample * 31 + static_cast<unsigned char>(raw->bytes[i]) + 1) % 1000000007;
                       }
                       return host::reply(base::Json{{"size", raw->bytes.size()}, {"sample", sample}});
                     }}});
}

// Runs `script` in the page and waits for the figures it reports.
Report page_figures(host::gtk::GtkHostWebview& main, const std::string& script, Report& report) {
  report.reset();
  main.eval(std::string("(") + script +
                ")().catch(e => ({error: String(e)})).then(f => __BRIX_HOST__.invoke('report', f)); null",
            [](base::Result<base::Json>) {});
  spin_until([&] { return report.has_value(); }, std::chrono::seconds(300));
  return report;
}

// `against_peers`: the script compares a call with the bare message (and needs its peers).
void BM_IpcRoad(benchmark::State& state, const std::string& script, bool page_messages, bool against_peers) {
  Report report;
  auto ran = bench::run_bench_app(
      [&](host::Builder& builder) { configure_bench_app(builder, report); },
      [&](host::AppHandle&, host::gtk::GtkBackend& backend) {
        auto main = backend.webview("main");
        if (against_peers && !open_peers(*main)) {
          state.SkipWithError("the floor's relay could not be put in its world");
          return;
        }
        for (auto _ : state) {
          auto figures = page_figures(*main, script, report);
          if (!figures || figures->contains("error")) {
            const std::string why = figures ? figures->value("error", std::string()) : "the page did not report";
            state.SkipWithError(why.c_str());
            break;
          }
          const double p50 = (*figures)["p50"].get<double>();
          state.SetIterationTime(p50 / 1000.0);
          state.counters["p50_ms"] = p50;
          state.counters["p99_ms"] = (*figures)["p99"].get<double>();
          for (const char* name : {"bare_p50", "ratio", "ratio_low", "ratio_high"}) {
            if (figures->contains(name)) state.counters[std::string(name) + (name[0] == 'b' ? "_ms" : "")] = (*figures)[name].get<double>();
          }
        }
      },
      {.page_messages = page_messages});
  if (!ran) state.SkipWithError(ran.error().c_str());
}

BENCHMARK_CAPTURE(BM_IpcRoad, small_json_messages, kSmallCalls, true, false)
    ->UseManualTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_IpcRoad, small_json_scheme, kSmallCalls, false, false)
    ->UseManualTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_IpcRoad, small_json_against_bare_message, against_bare("", "__BRIX_HOST__.invoke('plugin:app|version')"), true, true)
    ->UseManualTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_IpcRoad, relay_floor_against_bare_message, against_bare(kFloorSetup, "relayed('plugin:app|version')"), true, true)
    ->UseManualTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_IpcRoad, bytes_answer_8MiB_messages, kBytesAnswer, true, false)
    ->UseManualTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_IpcRoad, bytes_answer_8MiB_scheme, kBytesAnswer, false, false)
    ->UseManualTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_IpcRoad, raw_chunk_8MiB, kRawChunks, true, false)
    ->UseManualTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(false)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace rorer_edazuri

int main(int argc, char** argv) { return rorer_edazuri::bench::run_gtk_benchmarks(argc, argv, "bench_gui_ipc_roads"); }
