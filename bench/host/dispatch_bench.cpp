// The cost of one synchronous command through the shell's door: the caller rule, the name match,
// the argument taking and the answer encoding (in-thread), and the same through the headless event
// loop from another thread (what a page call pays on top in a real back end).
#include <benchmark/benchmark.h>

#include "app/commands/command_table.h"
#include "app/context/permissions.h"
#include "host/headless/test_driver.h"

using namespace rorer_edazuri;

namespace {

std::unique_ptr<host::headless::HeadlessDriver> start_shell() {
  host::Builder builder;
  builder.main_window(host::WindowConfig{.label = "main", .visible = false}, host::WebviewConfig{.label = "main"});
  commands::register_commands(builder);
  builder.permissions(context::main_webview_permissions());
  return std::move(host::headless::HeadlessDriver::start(std::move(builder))).value();
}

void BM_SyncCommandThroughTheDoor(benchmark::State& state) {
  auto driver = start_shell();
  auto door = host::CommandRouter::make(commands::command_contract(), commands::command_bodies());
  if (!door) return state.SkipWithError(door.error().c_str());
  const base::Json args{{"enabled", true}};
  std::size_t answered = 0;
  for (auto _ : state) {
    host::IpcCall call;
    call.name = "set_native_vibrancy";
    call.payload = args;
    call.caller = host::headless::main_caller();
    call.responder = host::Responder(call.name, [&](host::IpcAnswer answer) {
      answered += answer.kind == host::IpcAnswer::Kind::json;
      benchmark::DoNotOptimize(answer);
    });
    door->dispatch(driver->app(), std::move(call));
  }
  if (answered != static_cast<std::size_t>(state.iterations())) state.SkipWithError("a call was not answered");
}
BENCHMARK(BM_SyncCommandThroughTheDoor);

void BM_SyncCommandThroughEventLoop(benchmark::State& state) {
  auto driver = start_shell();
  for (auto _ : state) {
    auto answer = driver->invoke("set_native_vibrancy", base::Json{{"enabled", true}});
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_SyncCommandThroughEventLoop);

void BM_PluginCommandRefusedByAcl(benchmark::State& state) {
  auto driver = start_shell();
  for (auto _ : state) {
    auto answer = driver->invoke("plugin:window|maximize", base::Json::object());
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_PluginCommandRefusedByAcl);

}  // namespace

BENCHMARK_MAIN();
