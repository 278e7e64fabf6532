// The installer's output through the real script, pipes, readers and event path: the install
// script writes lines alternating between its two streams, each with its number and the moment it
// was written (bash's $EPOCHREALTIME). Every line is timed from that moment to its event's turn on
// the application's loop, where a page receives it. Two cases: a flood of 10,000 lines at full
// speed, where a line's time is mostly its wait behind the lines before it, and lines 5 ms apart,
// where it is one line's own latency. The counters
// say what was lost or reordered per stream, and how far the process's resident memory moved
// from the end of the first run to the end of the last: in all, by where it lies (the main heap,
// other anonymous memory such as the heaps of the reader threads, mapped files), and as the
// allocator sees it (bytes in use: the diagnostics keep each finished install attempt, a history
// of at most 200, about a KiB a run; bytes it holds from the system: the reader threads' heaps,
// kept for the next run).
//
// The shell logs to a rotating file in a temporary HOME, as it does for a user.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cctype>
#include <fstream>
#include <sstream>
#include <mutex>
#include <vector>

#include "app/main/log_file.h"
#include "app/studio/install.h"
#include "base/log.h"
#include "shell/shell_test_support.h"

using namespace rorer_edazuri;
namespace fs = std::filesystem;

namespace {


double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// One flood line as it reached the loop: its number and its latency.
struct Arrival {
  int number = -1;
  double latency_us = 0;
};

// "flood <n> <seconds.micros>", the line as written (an event's payload carries it unchanged).
std::optional<std::pair<int, double>> parse_flood_line(const std::string& line) {
  if (!line.starts_with("flood ")) return std::nullopt;
  auto space = line.find(' ', 6);
  if (space == std::string::npos) return std::nullopt;
  int number = 0;
  auto [end, error] = std::from_chars(line.data() + 6, line.data() + space, number);
  if (error != std::errc()) return std::nullopt;
  try {
    return std::make_pair(number, std::stod(line.substr(space + 1)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The resident memory by where it lies: the main heap, other anonymous memory (thread heaps and
// stacks), and pages of mapped files (code and data of the libraries).
struct ResidentParts {
  long heap_kib = 0;
  long anonymous_kib = 0;
  long file_kib = 0;
};

ResidentParts resident_parts() {
  ResidentParts parts;
  std::ifstream smaps("/proc/self/smaps");
  long* current = nullptr;
  for (std::string line; std::getline(smaps, line);) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      // "start-end perms offset dev inode [path]": an inode other than 0 is a mapped file.
      std::istringstream fields(line);
      std::string range, perms, offset, device, inode, path;
      fields >> range >> perms >> offset >> device >> inode >> path;
      current = path == "[heap]" ? &parts.heap_kib : inode != "0" ? &parts.file_kib : &parts.anonymous_kib;
    } else if (current && line.starts_with("Rss:")) {
      *current += std::stol(line.substr(4));
    }
  }
  return parts;
}

// What the allocator says: bytes handed out and not freed, and bytes it holds from the system.
struct HeapFigures {
  long in_use_kib = 0;
  long held_kib = 0;
};

HeapFigures heap_figures() {
  struct mallinfo2 info = ::mallinfo2();
  return {static_cast<long>((info.uordblks + info.hblkhd) / 1024), static_cast<long>((info.arena + info.hblkhd) / 1024)};
}

double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  auto at = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

// Arguments: the number of lines, and the milliseconds between them (0: at full speed).
void BM_InstallerLinesToEvents(benchmark::State& state) {
  const int kLines = static_cast<int>(state.range(0));
  const auto gap_ms = state.range(1);
  testkit::TempHome home;
  std::string faults = "flood=" + std::to_string(kLines);
  if (gap_ms > 0) faults += ",flood_gap=" + std::to_string(static_cast<double>(gap_ms) / 1000.0);
  home.env().set("INSTALL_STANDIN_FAULTS", faults);
  home.env().unset("VOZEV_STUDIO_HOME");
  fs::create_directories(home.home() / "run");
  fs::permissions(home.home() / "run", fs::perms::owner_all);

  main::RotatingLogWriter writer;
  writer.path = home.studio_home() / "tauri.log";
  writer.backup_path = home.studio_home() / "tauri.log.1";
  fs::create_directories(home.studio_home());
  if (!main::open_rotating_log(writer)) return state.SkipWithError("cannot open the log");
  log::install({main::make_rotating_file_sink(std::move(writer))}, log::Level::Info);

  auto started = testkit::try_start_shell({}, BRIX_RESOURCES_DIR);
  if (!started) return state.SkipWithError(started.error().c_str());
  auto driver = std::move(started).value();
  auto& app = driver->app();

  // The headless back end keeps every event an app page receives, for tests to read: with the
  // main webview away from the app's pages each delivery still takes its turn on the loop, but
  // that record no longer grows and the memory counter sees the shell alone.
  if (auto main_view = app.get_webview("main"); !main_view || !main_view->navigate("about:blank").ok()) {
    return state.SkipWithError("the main webview cannot leave the app's page");
  }

  std::mutex mutex;
  std::vector<Arrival> arrivals;
  // The page's delivery is posted to the loop just before this listener runs; the task posted
  // here runs right after it, so its clock reading is the moment the page has the event.
  app.listen("install-progress", [&](const std::string&, const base::Json& payload) {
    if (!payload.is_string()) return;
    auto line = parse_flood_line(payload.get<std::string>());
    if (!line) return;
    app.run_on_main_thread([&, line = *line] {
      std::lock_guard<std::mutex> lock(mutex);
      arrivals.push_back({line.first, (now_seconds() - line.second) * 1e6});
    });
  });

  // The benchmark's own record of every latency: its pages are touched here, before the first
  // reading of the resident memory, or their first touch run by run (80 KiB a run) would read as
  // the shell's growth.
  std::vector<double> latencies(static_cast<std::size_t>(state.max_iterations) * kLines, 0.0);
  latencies.clear();
  std::int64_t lost = 0, reordered = 0;
  long first_rss = 0, last_rss = 0;
  HeapFigures first_heap, last_heap;
  ResidentParts first_parts, last_parts;
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      arrivals.clear();
    }
    auto installer = app.try_state<InstallProcess>();
    auto taken = installer->job_slot().take(studio::StudioJob::install);
    auto* ticket = std::get_if<studio::JobTicket>(&taken);
    if (!ticket) return state.SkipWithError("the studio's job slot is taken");
    auto status = install::run_installer({&app, installer, app.try_state<DiagnosticsSnapshot>(), false, std::nullopt, {}},
                                         *ticket);
    if (!status.ok()) return state.SkipWithError(status.error().c_str());
    driver->on_main([] {});  // every event of the run has had its turn on the loop

    state.PauseTiming();
    std::lock_guard<std::mutex> lock(mutex);
    lost += kLines - static_cast<std::int64_t>(arrivals.size());
    int last_even = -2, last_odd = -1;  // even numbers went to standard output, odd to standard error
    for (const auto& arrival : arrivals) {
      int& last = arrival.number % 2 == 0 ? last_even : last_odd;
      if (arrival.number <= last) ++reordered;
      last = arrival.number;
      latencies.push_back(arrival.latency_us);
    }
    last_rss = resident_kib();
    last_heap = heap_figures();
    last_parts = resident_parts();
    if (first_rss == 0) {
      first_rss = last_rss;
      first_heap = last_heap;
      first_parts = last_parts;
    }
    state.ResumeTiming();
  }
  state.counters["p50_us"] = percentile(latencies, 0.50);
  state.counters["p99_us"] = percentile(latencies, 0.99);
  state.counters["max_us"] = percentile(latencies, 1.0);
  state.counters["lost"] = static_cast<double>(lost);
  state.counters["reordered"] = static_cast<double>(reordered);
  state.counters["rss_growth_kib"] = static_cast<double>(last_rss - first_rss);
  state.counters["heap_in_use_growth_kib"] = static_cast<double>(last_heap.in_use_kib - first_heap.in_use_kib);
  state.counters["heap_held_growth_kib"] = static_cast<double>(last_heap.held_kib - first_heap.held_kib);
  state.counters["rss_heap_growth_kib"] = static_cast<double>(last_parts.heap_kib - first_parts.heap_kib);
  state.counters["rss_anon_growth_kib"] = static_cast<double>(last_parts.anonymous_kib - first_parts.anonymous_kib);
  state.counters["rss_file_growth_kib"] = static_cast<double>(last_parts.file_kib - first_parts.file_kib);
  state.SetItemsProcessed(state.iterations() * kLines);
  driver.reset();
  log::uninstall_for_tests();
}

}  // namespace

BENCHMARK(BM_InstallerLinesToEvents)
    ->ArgNames({"lines", "gap_ms"})
    ->Args({10'000, 0})
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_InstallerLinesToEvents)
    ->ArgNames({"lines", "gap_ms"})
    ->Args({200, 5})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_MAIN();
