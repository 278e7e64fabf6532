// Serving the embedded bundle this build carries: every asset decompressed and answered (reported
// as MB/s of expanded output), the entry page with its policy header, and what building that
// header would cost on every request if it were not built once per policy.

#include <benchmark/benchmark.h>

#include "app/context/asset_server.h"
#include "app/context/context.h"

using namespace rorer_edazuri;

namespace {

const context::AppContext& bench_context() {
  static const context::AppContext ctx = context::build_context();
  return ctx;
}

void BM_ServeEveryAsset(benchmark::State& state) {
  const auto& ctx = bench_context();
  const context::AssetServer server(*ctx.assets, ctx.served_policy());
  std::int64_t bytes = 0;
  for (auto _ : state) {
    for (const auto& entry : ctx.assets->entries()) {
      auto response = server.serve({std::string(entry.path), {}});
      bytes += static_cast<std::int64_t>(response.body.size());
      benchmark::DoNotOptimize(response);
    }
  }
  state.SetBytesProcessed(bytes);
  state.counters["assets"] = static_cast<double>(ctx.assets->entries().size());
}
BENCHMARK(BM_ServeEveryAsset)->Unit(benchmark::kMillisecond);

void BM_ServeIndexWithPolicy(benchmark::State& state) {
  const auto& ctx = bench_context();
  const context::AssetServer server(*ctx.assets, ctx.served_policy());
  std::size_t header_bytes = 0;
  for (auto _ : state) {
    auto response = server.serve({"/index.html", {}});
    header_bytes = response.headers.front().second.size();
    benchmark::DoNotOptimize(response);
  }
  state.counters["policy_header_bytes"] = static_cast<double>(header_bytes);
}
BENCHMARK(BM_ServeIndexWithPolicy)->Unit(benchmark::kMicrosecond);

// The work the per-policy cache saves on each page request.
void BM_BuildPagePolicyUncached(benchmark::State& state) {
  const auto& ctx = bench_context();
  const std::string policy = ctx.served_policy().value_or("");
  for (auto _ : state) {
    auto header = context::extend_policy(policy, ctx.assets->csp_hashes("/index.html"), {});
    benchmark::DoNotOptimize(header);
  }
}
BENCHMARK(BM_BuildPagePolicyUncached)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
