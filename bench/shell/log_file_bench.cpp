// Records per second through the shell's file logger (with rotation) against spdlog's own
// rotating file sink, with the same formatter, limit and record in the same run.
#include <benchmark/benchmark.h>

#include <filesystem>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include "app/main/log_file.h"
#include "support/temp_home.h"

using namespace rorer_edazuri;
namespace fs = std::filesystem;

namespace {

// Makes the given sink the only one behind the process-wide logger, times one info record per
// iteration, and uninstalls it so that the next benchmark starts without it.
void log_through(benchmark::State& state, const log::SinkPtr& sink) {
  log::uninstall_for_tests();
  log::install({sink}, log::Level::Info);
  std::int64_t n = 0;
  for (auto _ : state) {
    // The changing counter makes the formatter work on a new value for each record.
    log::info("rorer_edazuri::process", "Backend stdout line {} from pid {}: request_completed in {} ms", n, 4242, 17);
    ++n;
  }
  log::uninstall_for_tests();
  // Turns the iteration count into the records per second that are compared.
  state.SetItemsProcessed(state.iterations());
}

void BM_ShellRotatingLog(benchmark::State& state) {
  testkit::TempDir folder;
  const fs::path& dir = folder.path();
  main::RotatingLogWriter writer;
  writer.path = dir / "tauri.log";
  writer.backup_path = dir / "tauri.log.1";
  if (!main::open_rotating_log(writer)) state.SkipWithError("cannot open the log");
  // The writer, already opened, moves into the sink, which logs from here on.
  log_through(state, main::make_rotating_file_sink(std::move(writer)));
}

void BM_SpdlogRotatingFileSink(benchmark::State& state) {
  testkit::TempDir folder;
  const fs::path& dir = folder.path();
  // The final 1 keeps one rotated file beside the current one, matching the single backup_path of
  // the shell's writer.
  auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>((dir / "tauri.log").string(), main::kLogMaxBytes, 1);
  log_through(state, sink);
}

}  // namespace

// Both cases run for at least a second.
BENCHMARK(BM_ShellRotatingLog)->MinTime(1.0);
BENCHMARK(BM_SpdlogRotatingFileSink)->MinTime(1.0);
BENCHMARK_MAIN();
