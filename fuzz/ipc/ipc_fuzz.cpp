// The IPC entry with hostile input: any command name, caller, headers and JSON or raw payload must
// be answered exactly once, without a crash or a hang.
//
// Input layout: line 1 the command name; line 2 the caller ("main", "tab", "foreign", "frame");
// then header lines "name: value" up to an empty line; the rest is the payload, parsed as JSON
// when it starts with "J" (raw bytes when it does not parse), else raw bytes.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <future>
#include <string>
#include <string_view>

#include "app/commands/command_table.h"
#include "app/context/permissions.h"
#include "host/headless/test_driver.h"

using namespace rorer_edazuri;

namespace {

host::headless::HeadlessDriver& driver() {
  static auto instance = [] {
    host::Builder builder;
    builder.main_window(host::WindowConfig{.label = "main", .visible = false}, host::WebviewConfig{.label = "main"});
    commands::register_commands(builder);
    builder.permissions(context::main_webview_permissions());
    return std::move(host::headless::HeadlessDriver::start(std::move(builder))).value();
  }();
  return *instance;
}

std::string_view take_line(std::string_view& input) {
  auto end = input.find('\n');
  auto line = input.substr(0, end);
  input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  return line;
}

host::CallerInfo caller_for(std::string_view which) {
  if (which == "tab") return host::headless::caller("vozev-browser-1");
  if (which == "foreign") return host::headless::caller("main", "main", "https://example.com");
  if (which == "frame") return host::headless::caller("main", "main", "brix://localhost", false);
  return host::headless::main_caller();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string name(take_line(input));
  auto from = caller_for(take_line(input));
  host::IpcHeaders headers;
  while (!input.empty()) {
    auto line = take_line(input);
    if (line.empty()) break;
    auto colon = line.find(':');
    headers.add(std::string(line.substr(0, colon)),
                colon == std::string_view::npos ? std::string() : std::string(line.substr(colon + 1)));
  }
  host::IpcPayload payload = host::RawBody{std::string(input)};
  if (!input.empty() && input[0] == 'J') {
    if (auto json = base::parse_json(input.substr(1))) payload = *json;
  }
  auto answer = driver().invoke_async(name, std::move(payload), from, std::move(headers));
  if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    std::fprintf(stderr, "the call %s was not answered\n", name.c_str());
    std::abort();
  }
  auto result = answer.get();
  if (result.kind == host::IpcAnswer::Kind::error && result.error.empty()) std::abort();
  return 0;
}
