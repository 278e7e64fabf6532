// A local copy of a 16 MiB file, as the front end hands one over for opening: the id (SHA-256 over
// the name and the bytes) alone, and the whole copy (the id, the write through a flushed temporary
// file and the rename). Each iteration copies different bytes, so every copy is really written.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "app/browser_net/downloads/browser_open_with.h"
#include "support/temp_home.h"

namespace {

using namespace rorer_edazuri;

constexpr std::size_t kCopyBytes = 16 * 1024 * 1024;

std::string sample_content() {
  std::string content(kCopyBytes, '\0');
  for (std::size_t at = 0; at < content.size(); ++at) content[at] = static_cast<char>((at * 131) >> 7);
  return content;
}

void BM_LocalCopyId16MiB(benchmark::State& state) {
  const std::string content = sample_content();
  for (auto _ : state) {
    auto id = browser_open_with::copy_id("report.pdf", content);
    benchmark::DoNotOptimize(id);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kCopyBytes));
}
BENCHMARK(BM_LocalCopyId16MiB)->Unit(benchmark::kMillisecond);

void BM_LocalCopy16MiB(benchmark::State& state) {
  testkit::TempDir cache;
  LocalCopyRegistry registry;
  std::string content = sample_content();
  std::uint64_t round = 0;
  for (auto _ : state) {
    content.replace(0, sizeof round, reinterpret_cast<const char*>(&round), sizeof round);
    ++round;
    auto copy = browser_open_with::make_local_copy(registry, cache.path(), "report.pdf", content);
    if (!copy) {
      state.SkipWithError(copy.error().c_str());
      break;
    }
    state.PauseTiming();
    std::filesystem::remove_all(copy->path.parent_path());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kCopyBytes));
}
BENCHMARK(BM_LocalCopy16MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
