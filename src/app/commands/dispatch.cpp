#include "app/commands/dispatch.h"

#include "app/commands/command_table.h"
#include "base/log.h"
#include "host/app.h"

namespace rorer_edazuri::main {

namespace {

// Every command name is 11 to 35 bytes long; anything else cannot match.
constexpr std::size_t kShortestName = 11;
constexpr std::size_t kLongestName = 35;

const host::CommandRouter& router() {
  static const host::CommandRouter table = [] {
    host::CommandRouter router;
    if (auto status = commands::register_commands(router); !status) {
      // A name listed twice is a bug in the table itself.
      log::error("rorer_edazuri::main", "the command table is broken: {}", status.error());
    }
    return router;
  }();
  return table;
}

}  // namespace

bool guard_main_webview(host::AppHandle& app, host::IpcCall& call) {
  const auto& caller = call.caller;
  // Besides the labels, the call must come from the top frame of the application's own page: a
  // foreign page or an iframe shown in the main webview gets no command.
  bool admitted = caller.webview_label == "main" && caller.window_label == "main" && caller.top_frame &&
                  caller.origin == host::kAppOrigin;
  if (!admitted) {
    call.responder.reject("Vozev commands are only available to the main webview");
    return true;
  }
  return dispatch_command(app, call);
}

bool dispatch_command(host::AppHandle& app, host::IpcCall& call) {
  if (call.name.size() < kShortestName || call.name.size() > kLongestName) return false;
  return router().dispatch(app, call);
}

}  // namespace rorer_edazuri::main
