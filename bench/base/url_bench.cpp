// The URL parser on what the browser's proxy parses for every request: an ordinary http URL of
// about 60 bytes and a CONNECT target (read as "http://" + target + "/"), parsed and serialised.
// libcurl's URL interface runs on the same inputs as the reference.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <string>
#include <string_view>

#include "base/url.h"

namespace {

using rorer_edazuri::base::Url;

constexpr std::string_view kHttpUrl = "https://www.example.com:8443/docs/guide/start.html?lang=en#top";
constexpr std::string_view kConnectTarget = "www.example.com:443";

std::string connect_url() { return "http://" + std::string(kConnectTarget) + "/"; }

void ParseHttpUrl(benchmark::State& state) {
  for (auto _ : state) {
    auto url = Url::parse(kHttpUrl);
    benchmark::DoNotOptimize(url);
  }
}

void SerialiseHttpUrl(benchmark::State& state) {
  const auto url = Url::parse(kHttpUrl);
  for (auto _ : state) {
    auto text = url->href();
    benchmark::DoNotOptimize(text);
  }
}

void ParseConnectTarget(benchmark::State& state) {
  for (auto _ : state) {
    auto url = Url::parse(connect_url());
    benchmark::DoNotOptimize(url);
  }
}

void SerialiseConnectTarget(benchmark::State& state) {
  const auto url = Url::parse(connect_url());
  for (auto _ : state) {
    auto text = url->href();
    benchmark::DoNotOptimize(text);
  }
}

// libcurl, the reference: one handle per parse, as a parse of ours makes one URL.
void CurlParse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    CURLU* handle = curl_url();
    benchmark::DoNotOptimize(curl_url_set(handle, CURLUPART_URL, text.c_str(), 0));
    curl_url_cleanup(handle);
  }
}

void CurlSerialise(benchmark::State& state, const std::string& text) {
  CURLU* handle = curl_url();
  curl_url_set(handle, CURLUPART_URL, text.c_str(), 0);
  for (auto _ : state) {
    char* out = nullptr;
    benchmark::DoNotOptimize(curl_url_get(handle, CURLUPART_URL, &out, 0));
    curl_free(out);
  }
  curl_url_cleanup(handle);
}

BENCHMARK(ParseHttpUrl);
BENCHMARK(SerialiseHttpUrl);
BENCHMARK(ParseConnectTarget);
BENCHMARK(SerialiseConnectTarget);
BENCHMARK_CAPTURE(CurlParse, HttpUrl, std::string(kHttpUrl));
BENCHMARK_CAPTURE(CurlSerialise, HttpUrl, std::string(kHttpUrl));
BENCHMARK_CAPTURE(CurlParse, ConnectTarget, connect_url());
BENCHMARK_CAPTURE(CurlSerialise, ConnectTarget, connect_url());

}  // namespace

BENCHMARK_MAIN();
