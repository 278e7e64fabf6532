// Redaction and the support report at their largest.
//
// Redaction/Throughput: MB/s over 5 MB of mixed log text (request logs, installer steps, tokens,
// headers, JSON, paths, e-mail addresses, colours).
// Redaction/Growth: the same text and each hostile shape at 1, 2, 4 and 8 MiB, one redaction per
// size; the counters give each time and the exponent of the growth (the slope of log time over
// log size: 1 is linear).
// Report/LargestTails: a whole report when every log it tails is over its budget.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "app/diagnostics/redaction.h"
#include "app/diagnostics/report.h"
#include "app/diagnostics/state.h"
#include "support/temp_home.h"

using namespace rorer_edazuri;
using namespace rorer_edazuri::diagnostics;
namespace fs = std::filesystem;

namespace {

const redaction::Context kFolders{std::nullopt, "/home/user1/.vozev-ai/studio", std::string("/home/user1")};

std::string mixed_log_text(std::size_t bytes) {
  const std::vector<std::string> lines = {
      "12:00:01 [INFO] [backend] INFO: 127.0.0.1:51234 - \"GET /api/health?verbose=1 HTTP/1.1\" 200 OK",
      R"({"event": "request_complete", "path": "/api/chat", "status": 200, "duration_ms": 41.7})",
      "[TAURI:STEP] Installing Python packages (3/7)",
      "[TAURI:PROGRESS] Downloading torch-2.5.1-cp311-cp311-manylinux1_x86_64.whl (12%)",
      "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.c2lnbmF0dXJlX3Bhcn",
      "Collecting numpy>=1.26 from /home/user1/.vozev-ai/studio/vozev_studio/lib/python3.11/site-packages",
      "\x1b[32mOK\x1b[0m model loaded from /home/user1/models/llama-3.gguf in 2.3 s",
      "export HF_TOKEN=hf_AbCdEfGhIjKlMnOpQrStUv; pip install -r requirements.txt --api-key abc123def456",
      "Cookie: session=abc123; theme=dark",
      "warning: could not reach https://user:pass@mirror.example.org/simple/ (retrying); contact ops@example.org",
      "{\"api_key\": \"sk-abcdefghijklmnopqrstuvwx\", \"model\": \"gpt\"}",
      "Traceback (most recent call last):\n  File \"/home/user1/app.py\", line 3, in <module>",
      "INFO:     Application startup complete. Uvicorn running on http://127.0.0.1:8888 TAURI_PORT=8888",
  };
  std::string text;
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    text += lines[i % lines.size()];
    text += '\n';
  }
  return text;
}

struct Shape {
  const char* name;
  std::string head;
  std::string unit;
};

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = {
      {"mixed_log", "", ""},
      {"backslashes_after_password", "password=\"", "\\"},
      {"private_key_without_end", "", "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBg\n"},
      {"one_cookie_line", "Cookie: ", "a=b; "},
      {"query_pairs", "", "?a=b&"},
      {"bearer_words", "", "Bearer "},
      {"token_run", "", "abcdefghijklmnopqrstuvwxyz0123"},
      {"web_token_prefixes", "", "eyJ-"},
      {"address_chain", "", "a@"},
      {"authorization_headers", "", "authorization: "},
  };
  return all;
}

std::string shaped(const Shape& shape, std::size_t bytes) {
  if (shape.unit.empty()) return mixed_log_text(bytes);
  std::string text = shape.head;
  while (text.size() < bytes) text += shape.unit;
  return text;
}

double seconds_to_redact(const std::string& text) {
  std::uint64_t count = 0;
  auto started = std::chrono::steady_clock::now();
  auto out = redaction::redact_with(text, kFolders, count);
  benchmark::DoNotOptimize(out);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

void RedactionThroughput(benchmark::State& state) {
  const std::string text = mixed_log_text(5'000'000);
  for (auto _ : state) {
    std::uint64_t count = 0;
    benchmark::DoNotOptimize(redaction::redact_with(text, kFolders, count));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(RedactionThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

void RedactionGrowth(benchmark::State& state) {
  const Shape& shape = shapes()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(shape.name);
  std::vector<double> sizes;
  std::vector<double> times;
  for (auto _ : state) {
    sizes.clear();
    times.clear();
    for (std::size_t mib : {1, 2, 4, 8}) {
      std::string text = shaped(shape, mib << 20);
      sizes.push_back(static_cast<double>(mib));
      times.push_back(seconds_to_redact(text));
    }
  }
  // Least squares over (log size, log time).
  double mx = 0, my = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    mx += std::log(sizes[i]) / sizes.size();
    my += std::log(times[i]) / sizes.size();
  }
  double sxy = 0, sxx = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    sxy += (std::log(sizes[i]) - mx) * (std::log(times[i]) - my);
    sxx += (std::log(sizes[i]) - mx) * (std::log(sizes[i]) - mx);
  }
  state.counters["s_1MiB"] = times[0];
  state.counters["s_2MiB"] = times[1];
  state.counters["s_4MiB"] = times[2];
  state.counters["s_8MiB"] = times[3];
  state.counters["exponent"] = sxy / sxx;
}
BENCHMARK(RedactionGrowth)->DenseRange(0, 9)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every log the report tails is over its budget: both app logs, two of three session logs, and a
// live install attempt, update attempt, repair and backend session of three full segments each.
void ReportLargestTails(benchmark::State& state) {
  testkit::TempHome home;
  const fs::path studio = home.studio_home();
  const std::string big = mixed_log_text(1 << 20);
  testkit::write_file(studio / "tauri.log", big);
  testkit::write_file(studio / "tauri.log.1", big);
  for (const char* name : {"server-1.log", "server-2.log", "server-3.log"}) {
    testkit::write_file(studio / "logs" / "server" / name, big);
  }
  SnapshotData snapshot;
  auto segments = [&](const std::string& stem) {
    std::vector<fs::path> files;
    for (int s = 1; s <= 3; ++s) {
      files.push_back(studio / "logs" / (stem + "-s" + std::to_string(s) + ".log"));
      testkit::write_file(files.back(), big);
    }
    return files;
  };
  snapshot.install = AttemptRecord{};
  snapshot.install->attempt_id = "install-1-1";
  snapshot.install->log_segments = segments("install-install-1-1");
  snapshot.update = AttemptRecord{};
  snapshot.update->attempt_id = "update-1-2";
  snapshot.update->log_segments = segments("update-update-1-2");
  RepairGroupRecord repair;
  repair.repair_group_id = "repair-1-3";
  repair.children.push_back(AttemptRecord{});
  repair.children.back().log_segments = segments("repair-repair-1-3-update-update-1-4");
  snapshot.repair_groups.push_back(repair);
  snapshot.backend = BackendSessionRecord{};
  snapshot.backend->backend_kind = "managed";
  snapshot.backend->session_id = "backend-1-5";
  snapshot.backend->log_segments = segments("backend-backend-1-5");
  report::FrontendSupportSnapshot frontend;
  frontend.last_ui_log_lines = std::vector<std::string>(1000, "ui log line with a token=abc123def456");
  const auto context = report::current_report_context("bench");
  std::size_t size = 0;
  for (auto _ : state) {
    auto text = report::build_support_report(snapshot, frontend, std::nullopt, context);
    size = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["report_bytes"] = static_cast<double>(size);
}
BENCHMARK(ReportLargestTails)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
