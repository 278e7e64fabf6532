// Placing a finished 1 GiB download from the staging folder into the download folder: on the same
// file system it is a hard link (no byte moves), on another (a memory file system, as a download
// folder on another disk would be) a complete copy through a flushed temporary file.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "app/browser_net/downloads/browser_downloads_state.h"
#include "app/browser_net/downloads/download_prompts.h"
#include "platform/file_facts.h"
#include "support/temp_home.h"

namespace {

using namespace rorer_edazuri;
namespace fs = std::filesystem;

constexpr std::uint64_t kStagedSize = 1ull << 30;

// One staged file of `kStagedSize` bytes, written once for all the iterations of a benchmark.
fs::path write_staged_source(const fs::path& folder) {
  fs::path path = folder / "source.bin";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string piece(8 << 20, 'b');
  for (std::uint64_t written = 0; written < kStagedSize; written += piece.size()) {
    if (::write(fd, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) break;
  }
  ::fsync(fd);
  ::close(fd);
  return path;
}

void place(benchmark::State& state, const fs::path& download_folder, const fs::path& staging) {
  BrowserDownloads downloads;
  const fs::path source = write_staged_source(staging);
  for (auto _ : state) {
    state.PauseTiming();
    // The staged file is a fresh name of the same bytes: the placement takes it away each time.
    const fs::path staged = staging / "report.bin";
    fs::create_hard_link(source, staged);
    state.ResumeTiming();
    auto placed = browser_downloads::place_in_download_folder(downloads, download_folder, "report.bin", staged);
    state.PauseTiming();
    if (!placed) {
      state.SkipWithError(placed.error().c_str());
      break;
    }
    std::error_code ec;
    fs::remove(*placed, ec);
    fs::remove(staged, ec);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStagedSize));
}

void BM_PlaceOnTheSameFileSystem(benchmark::State& state) {
  rorer_edazuri::testkit::TempHome home;
  fs::create_directories(home.home() / "Downloads");
  fs::create_directories(home.home() / "staging");
  place(state, home.home() / "Downloads", home.home() / "staging");
}
BENCHMARK(BM_PlaceOnTheSameFileSystem)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PlaceOnAnotherFileSystem(benchmark::State& state) {
  rorer_edazuri::testkit::TempHome home;
  fs::create_directories(home.home() / "staging");
  const fs::path other = fs::path("/dev/shm") / ("bench-" + home.home().filename().string());
  fs::create_directories(other);
  auto here = platform::file_facts(home.home()), there = platform::file_facts(other);
  if (!here || !there || here->device == there->device) {
    state.SkipWithError("/dev/shm is not a file system of its own here");
  } else {
    place(state, other, home.home() / "staging");
  }
  std::error_code ec;
  fs::remove_all(other, ec);
}
BENCHMARK(BM_PlaceOnAnotherFileSystem)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
