// Native intake on a local disk: the common inspection of a path (the goal: under 50 µs), one
// registration through the headless dispatch as the front end makes it, and the inline read of the
// largest attachment (a video at its cap, 192 bytes short of 72 MiB) with its JSON answer, whose
// peak memory should stay within 2.5 times the file. Beside them, a chunked export of 256 MiB in
// 8 MiB pieces through the headless dispatch (the flush to the disk included), and the clipboard
// loader at its whole budget with its JSON answer (time and peak memory).

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "app/native/native_attachments.h"
#include "app/native/native_clipboard.h"
#include "app/native/native_intents.h"
#include "app/native/native_path_policy.h"
#include "base/clock.h"
#include "shell/shell_test_support.h"
#include "support/temp_home.h"

using namespace rorer_edazuri;
namespace fs = std::filesystem;

namespace {

// The process's resident memory now and at its peak since the last reset, in bytes.
std::uint64_t status_kib(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key + ":")) return std::stoull(line.substr(key.size() + 1)) * 1024;
  }
  return 0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void write_file(const fs::path& path, std::size_t size) {
  std::string chunk(1 << 20, '\0');
  std::mt19937_64 random(7);
  std::ofstream out(path, std::ios::binary);
  for (std::size_t written = 0; written < size; written += chunk.size()) {
    for (auto& c : chunk) c = static_cast<char>('a' + random() % 26);
    out.write(chunk.data(), static_cast<std::streamsize>(std::min(chunk.size(), size - written)));
  }
}

void BM_InspectIntakePath(benchmark::State& state) {
  testkit::TempHome home;
  const fs::path model = home.home() / "models" / "model.gguf";
  testkit::write_file(model, "GGUF");
  for (auto _ : state) {
    auto inspected = native_path_policy::check_model_path(model);
    if (!inspected) state.SkipWithError(inspected.error().c_str());
    benchmark::DoNotOptimize(inspected);
  }
}
BENCHMARK(BM_InspectIntakePath)->Unit(benchmark::kMicrosecond);

void BM_RegisterModelThroughDispatch(benchmark::State& state) {
  testkit::TempHome home;
  const fs::path model = home.home() / "model.gguf";
  testkit::write_file(model, "GGUF");
  auto driver = testkit::start_shell();
  const base::Json args{{"path", model.string()}};
  for (auto _ : state) {
    auto answer = driver->invoke("register_native_model_path", args);
    if (answer.kind != host::IpcAnswer::Kind::json) state.SkipWithError(answer.error.c_str());
  }
}
BENCHMARK(BM_RegisterModelThroughDispatch)->Unit(benchmark::kMicrosecond);

void BM_ReadAttachment72MiB(benchmark::State& state) {
  testkit::TempHome home;
  constexpr std::size_t kSize = native_intents::kVideoCap;
  const fs::path video = home.home() / "clip.mp4";
  write_file(video, kSize);
  NativeIntakeState intake;
  auto inspected = native_path_policy::check_attachment_path(video);
  auto grant = native_intents::issue_path_token(intake, *inspected, NativeSourceKind::drop,
                                                NativeIntakeCheck::attachment, base::unix_millis_now());
  double peak_ratio = 0;
  double whole_peak_ratio = 0;
  for (auto _ : state) {
    state.PauseTiming();
    reset_peak();
    const std::uint64_t before = status_kib("VmRSS");
    state.ResumeTiming();
    auto file = native_intents::read_attachment_blocking(*grant);
    if (!file) {
      state.SkipWithError(file.error().c_str());
      break;
    }
    std::string answer = native_intents::inline_file_json(std::move(*file));
    benchmark::DoNotOptimize(answer);
    state.PauseTiming();
    const std::uint64_t peak = status_kib("VmHWM");
    peak_ratio = static_cast<double>(peak - before) / kSize;
    whole_peak_ratio = static_cast<double>(peak) / kSize;
    state.ResumeTiming();
  }
  // The growth of the peak over what the process held before the read, and the whole peak.
  state.counters["peak_growth_over_file"] = peak_ratio;
  state.counters["peak_rss_over_file"] = whole_peak_ratio;
}
BENCHMARK(BM_ReadAttachment72MiB)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ChunkedExport256MiB(benchmark::State& state) {
  testkit::TempHome home;
  constexpr std::size_t kChunk = 8 * 1024 * 1024;
  constexpr std::size_t kChunks = 32;
  std::string chunk(kChunk, '\0');
  std::mt19937_64 random(11);
  for (auto& c : chunk) c = static_cast<char>(random());
  auto driver = testkit::start_shell();
  const fs::path target = home.home() / "export.bin";
  for (auto _ : state) {
    driver->backend().scripted_dialogs().answer_pick({target});
    auto begun = driver->invoke("begin_native_file_save", base::Json{{"fileName", "export.bin"}});
    if (!begun.value.is_string()) {
      state.SkipWithError(begun.error.c_str());
      break;
    }
    const std::string token = begun.value.get<std::string>();
    for (std::size_t k = 0; k < kChunks; ++k) {
      auto appended = driver->invoke("append_native_file_save_chunk", host::RawBody{chunk},
                                     host::headless::main_caller(), {{"x-vozev-save-token", token}});
      if (appended.kind == host::IpcAnswer::Kind::error) state.SkipWithError(appended.error.c_str());
    }
    auto finished = driver->invoke("finish_native_file_save", base::Json{{"token", token}});
    if (finished.kind == host::IpcAnswer::Kind::error) state.SkipWithError(finished.error.c_str());
    state.PauseTiming();
    fs::remove(target);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk * kChunks));
}
BENCHMARK(BM_ChunkedExport256MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ClipboardLoaderAtBudget(benchmark::State& state) {
  testkit::TempHome home;
  // Seven small pictures, then a video that takes the rest of the budget.
  std::vector<fs::path> paths;
  std::uint64_t small_total = 0;
  for (int k = 0; k < 7; ++k) {
    paths.push_back(home.home() / ("picture" + std::to_string(k) + ".png"));
    write_file(paths.back(), 1 << 20);
    small_total += 1 << 20;
  }
  paths.push_back(home.home() / "clip.mp4");
  write_file(paths.back(), native_clipboard::kClipboardBudget - small_total);
  double peak_ratio = 0;
  for (auto _ : state) {
    state.PauseTiming();
    reset_peak();
    const std::uint64_t before = status_kib("VmRSS");
    state.ResumeTiming();
    auto files = native_clipboard::load_files(paths);
    if (!files || files->size() != 8) {
      state.SkipWithError("the clipboard loader did not take all eight files");
      break;
    }
    std::string answer = native_clipboard::files_json(std::move(*files));
    benchmark::DoNotOptimize(answer);
    state.PauseTiming();
    peak_ratio = static_cast<double>(status_kib("VmHWM") - before) / native_clipboard::kClipboardBudget;
    state.ResumeTiming();
  }
  // The growth of the peak over what the process held before, against the raw budget.
  state.counters["peak_growth_over_budget"] = peak_ratio;
}
BENCHMARK(BM_ClipboardLoaderAtBudget)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
