// What desktop sign-in costs beyond the backend's own answer, and how long the preflight scan of
// the 21 usual ports takes when none of them answers.
//
// BM_DesktopAuthRun is a whole sign-in against the stand-in with the secret present; BM_LoginExchange
// is the same login request alone. Their difference is the shell's own time (lock, marker, port,
// secret file) beside the login; the connection check is part of both. BM_PreflightScanOfSilentPorts needs root for a private
// network namespace in which 21 listeners accept connections but never answer.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "app/backend/backend_stop.h"
#include "app/backend/desktop_auth.h"
#include "app/backend/preflight_backend.h"
#include "backend/backend_fixture.h"
#include "support/netns.h"

using namespace rorer_edazuri;

namespace {

struct SignedInBackend {
  SignedInBackend() {
    port = testkit::free_loopback_port();
    if (!process::spawn_backend(app.context, port)) throw std::runtime_error("spawn failed");
    if (!app.driver->wait_for_event("server-port")) throw std::runtime_error("no port");
  }
  ~SignedInBackend() { (void)process::stop_backend(*app.state, *app.shutdown, app.diagnostics.get(), false); }
  testkit::BackendApp app;
  std::uint16_t port = 0;
};

void BM_DesktopAuthRun(benchmark::State& state) {
  SignedInBackend backend;
  for (auto _ : state) {
    auto answer = desktop_auth::authenticate(*backend.app.state, *backend.app.diagnostics);
    if (!answer) state.SkipWithError(answer.error().c_str());
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_DesktopAuthRun)->Unit(benchmark::kMillisecond);

void BM_LoginExchange(benchmark::State& state) {
  SignedInBackend backend;
  backend_client::Recipient recipient{*backend.app.backend_pid()};
  for (auto _ : state) {
    auto result = desktop_auth::exchange_desktop_secret(backend.port, "the-desktop-secret", recipient,
                                                        desktop_auth::kAuthRequestTimeout);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_LoginExchange)->Unit(benchmark::kMillisecond);

void BM_PreflightScanOfSilentPorts(benchmark::State& state) {
  std::string why;
  if (!testkit::enter_private_network_namespace(why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  std::vector<int> listeners;
  for (std::uint16_t port = preflight::backend::kFirstPort; port <= preflight::backend::kLastPort; ++port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 64);  // the kernel completes the handshake; no one ever answers
    listeners.push_back(fd);
  }
  for (auto _ : state) {
    auto verdicts = preflight::backend::check_backend_capabilities({});
    benchmark::DoNotOptimize(verdicts);
  }
  for (int fd : listeners) ::close(fd);
}
// One scan is about one request time-out (2 s) when the probes overlap, 42 s when they do not.
BENCHMARK(BM_PreflightScanOfSilentPorts)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
