// The desktop self-update's heavy steps:
// - verifying a 256 MiB bundle's minisign signature, prehashed and legacy, and its SHA-256 (MB/s);
// - downloading a bundle from a local HTTPS server into memory and verifying it (MB/s), with the
//   peak memory above what the process held before (it should stay near one bundle);
// - the status command's latency (p99) while a 200 MB bundle is re-verified by checks or written by
//   downloads, which run outside the state's lock.
//
// Everything runs on this machine: a local update host on 127.0.0.1 with a throwaway CA.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <spdlog/sinks/null_sink.h>

#include "app/desktop_update/updater.h"
#include "base/crypto.h"
#include "base/log.h"
#include "base/minisign.h"
#include "host/headless/test_driver.h"
#include "shell/shell_test_support.h"
#include "support/temp_home.h"
#include "update_feed_host.h"

using namespace rorer_edazuri;

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

std::string pseudo_random_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(bytes.data() + i, &x, 8);
  }
  return bytes;
}

// A fresh HOME for one benchmark, with a folder for the CA and no proxy between us and 127.0.0.1.
struct BenchHome {
  testkit::TempHome home;
  testkit::TempDir ca;
  BenchHome() {
    for (const char* proxy : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) home.env().unset(proxy);
  }
};

// Resident memory now and at its peak (kB), from /proc; writing 5 to clear_refs resets the peak.
long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void verify_throughput(benchmark::State& state, base::minisign::Algorithm algorithm) {
  const std::string bundle = pseudo_random_bytes(256 * kMiB);
  const auto key = testkit::MinisignKeyPair::from_label("release");
  const auto public_key = base::minisign::parse_public_key(key.public_key_file()).value();
  const auto signature = base::minisign::parse_signature(key.sign(bundle, "version:2026.10.12", algorithm)).value();
  for (auto _ : state) {
    if (!base::minisign::verify(public_key, signature, base::as_bytes(bundle))) state.SkipWithError("did not verify");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bundle.size()));
}

void BM_VerifyPrehashed(benchmark::State& state) { verify_throughput(state, base::minisign::Algorithm::prehashed); }
void BM_VerifyLegacy(benchmark::State& state) { verify_throughput(state, base::minisign::Algorithm::legacy); }
BENCHMARK(BM_VerifyPrehashed)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_VerifyLegacy)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_BundleSha256(benchmark::State& state) {
  const std::string bundle = pseudo_random_bytes(256 * kMiB);
  for (auto _ : state) benchmark::DoNotOptimize(base::sha256(bundle));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bundle.size()));
}
BENCHMARK(BM_BundleSha256)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_DownloadFromLocalTls(benchmark::State& state) {
  log::install({std::make_shared<spdlog::sinks::null_sink_mt>()}, log::Level::Info);
  BenchHome home;
  const std::size_t size = static_cast<std::size_t>(state.range(0)) * kMiB;
  testkit::UpdateFeedHost feed_host(home.ca.path());
  feed_host.publish("2026.10.12", pseudo_random_bytes(size));
  desktop_updater::Updater updater(feed_host.settings(), {});
  auto release = updater.check().value().value();
  long peak_over_baseline_kb = 0;
  for (auto _ : state) {
    state.PauseTiming();
    reset_peak();
    const long baseline = status_kb("VmRSS:");
    state.ResumeTiming();
    auto bundle = updater.download(release, {});
    state.PauseTiming();
    if (!bundle) state.SkipWithError(bundle.error().c_str());
    peak_over_baseline_kb = std::max(peak_over_baseline_kb, status_kb("VmHWM:") - baseline);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["bundle_MB"] = static_cast<double>(size) / 1e6;
  state.counters["peak_over_baseline_MB"] = static_cast<double>(peak_over_baseline_kb) * 1024 / 1e6;
}
BENCHMARK(BM_DownloadFromLocalTls)->Arg(64)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

// Status calls through the command dispatch while a worker keeps the bundle files busy: arg 0
// re-verifies a prepared 200 MB bundle with checks, arg 1 downloads and writes it again and again.
void BM_BundleStatusDuringFileWork(benchmark::State& state) {
  log::install({std::make_shared<spdlog::sinks::null_sink_mt>()}, log::Level::Info);
  BenchHome home;
  testkit::UpdateFeedHost feed_host(home.ca.path());
  const auto newer = feed_host.publish("2026.10.12", pseudo_random_bytes(200 * 1000 * 1000));
  auto older = newer;
  older.version = "2026.10.1";
  shell::StartupDecisions decisions;
  decisions.updater = feed_host.settings();
  auto driver = testkit::start_shell(decisions);
  driver->invoke("check_desktop_update");
  driver->invoke("download_desktop_update");

  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread worker([&] {
    while (!stop) {
      if (state.range(0) == 0) {
        driver->invoke("check_desktop_update");  // reads and hashes the whole bundle
      } else {
        feed_host.set_feed(older);
        driver->invoke("check_desktop_update");  // nothing newer: the bundle is removed
        feed_host.set_feed(newer);
        driver->invoke("check_desktop_update");
        driver->invoke("download_desktop_update");  // fetched, then hashed and written
      }
      ++rounds;
    }
  });
  std::vector<double> micros;
  for (auto _ : state) {
    auto started = std::chrono::steady_clock::now();
    auto answer = driver->invoke("desktop_update_bundle_status");
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count());
    if (answer.kind != host::IpcAnswer::Kind::json) state.SkipWithError(answer.error.c_str());
  }
  stop = true;
  worker.join();
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  state.counters["max_us"] = micros.back();
  state.counters["file_rounds"] = rounds.load();
}
BENCHMARK(BM_BundleStatusDuringFileWork)->Arg(0)->Arg(1)->Iterations(100000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
