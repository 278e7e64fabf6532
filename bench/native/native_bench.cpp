// Native intake on a local disk: the common inspection of a path (the goal: under 50 µs), one
// registration through the headless dispatch as the front end makes it, and the inline read of the
// largest attachment (a video at its cap, 192 bytes short of 72 MiB) with its JSON answer, whose
// peak memory should stay within 2.5 times the file.

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "app/native/native_attachments.h"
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

}  // namespace

BENCHMARK_MAIN();
