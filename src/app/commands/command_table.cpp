/*
 * Joins the command declarations of the application's parts into one list and derives from it both
 * the contract that calls are checked against and the bodies that run. Because the two come from
 * the same list, a command added there appears in both. The list is built anew on each request,
 * whereas the contract is made once and shared. Commands with a fixed answer and those for desktop
 * sign-in have their bodies here.
 */
#include "app/commands/command_table.h"

#include "app/backend/desktop_auth.h"
#include "app/backend/signed_out_marker.h"
#include "app/commands/backend_commands.h"
#include "app/commands/browser_commands.h"
#include "app/commands/browser_download_commands.h"
#include "app/commands/browser_media_commands.h"
#include "app/commands/browser_file_commands.h"
#include "app/commands/desktop_preflight.h"
#include "app/commands/native_commands.h"
#include "app/commands/native_file_commands.h"
#include "app/commands/studio_commands.h"
#include "app/commands/studio_job_commands.h"
#include "app/commands/support_diagnostics.h"
#include "app/desktop_update/desktop_update_commands.h"
#include "app/main/shell_commands.h"
#include "base/log.h"
#include "host/command_declaration.h"

namespace rorer_edazuri::commands {

using host::CommandContext;
using host::CommandResult;

namespace {

// Bodies the table answers itself: fixed answers of this platform.
CommandResult answer_null(CommandContext&) { return host::reply(nullptr); }
CommandResult answer_true(CommandContext&) { return host::reply(true); }
CommandResult answer_false(CommandContext&) { return host::reply(false); }
// Makes a body that fails with the given text each time it runs. The lambda keeps the pointer and
// not a copy, so the text must outlive the body: a string literal does, the c_str() of a temporary
// string would not.
host::CommandBody fail_with(const char* text) {
  return [text](CommandContext&) -> CommandResult { return base::err(text); };
}

// The fixed answers that go with this type do not look at its value. It serves the declaration, so
// that `enabled` is still part of what the command takes.
struct EnabledArgs {
  bool enabled = false;
  static constexpr auto fields() { return std::tuple{host::arg("enabled", &EnabledArgs::enabled)}; }
};
struct MenuActionsArgs {
  std::vector<std::string> enabled;
  host::AcceleratorMap accelerators;
  static constexpr auto fields() {
    return std::tuple{host::arg("enabled", &MenuActionsArgs::enabled),
                      host::arg("accelerators", &MenuActionsArgs::accelerators)};
  }
};

// Desktop sign-in and the sign-out marker. The answer's tokens go to the front end only.
CommandResult desktop_auth_body(CommandContext& context) {
  auto state = context.state<BackendProcess>("state");
  if (!state) return std::move(state).take_error();
  auto diagnostics = context.state<DiagnosticsSnapshot>("diagnostics");
  if (!diagnostics) return std::move(diagnostics).take_error();
  // Discovery is optional, unlike the two states above: its lookup has no error branch, and
  // authenticate receives a plain pointer that may be null. The local variable keeps hold of the
  // state while that pointer is in use.
  auto discovery = context.app().try_state<desktop_auth::BackendDiscovery>();
  auto answer = desktop_auth::authenticate(**state, **diagnostics, discovery.get());
  if (!answer) return std::move(answer).take_error();
  // The answer's member order is part of its form: it reaches the page as written.
  return host::reply_ordered(desktop_auth::auth_response_record(*answer));
}
CommandResult desktop_mark_signed_out(CommandContext& context) {
  auto state = context.state<BackendProcess>("state");
  if (!state) return std::move(state).take_error();
  if (auto marked = desktop_auth::mark_signed_out(**state); !marked) return std::move(marked).take_error();
  return host::reply(nullptr);
}
CommandResult desktop_clear_signed_out(CommandContext& context) {
  auto state = context.state<BackendProcess>("state");
  if (!state) return std::move(state).take_error();
  if (auto cleared = desktop_auth::clear_signed_out(**state); !cleared) return std::move(cleared).take_error();
  return host::reply(nullptr);
}

host::CommandDeclarations table_declarations() {
  using namespace host::declaring;
  // A body that takes just the context says nothing about its arguments, so such entries name the
  // type themselves, as in command<EnabledArgs>. Without it the command would be declared as
  // taking none.
  return {
      command("get_tray_icon_visible", kSync, answer_null),
      command<EnabledArgs>("set_tray_icon_visible", kSync, fail_with("The menu bar icon is only configurable on macOS")),
      command<EnabledArgs>("set_native_vibrancy", kSync, answer_false),
      command<MenuActionsArgs>("set_app_menu_actions", kSync, answer_null),
      command("renderer_ready", kSync, answer_null),
      command("browser_view_supported", kSync, answer_true).answers("boolean"),
      command("browser_view_layered", kSync, answer_false).answers("boolean"),
      // Waits on the sign-in lock, up to minutes behind a run that provisions a secret.
      command("desktop_auth", kBlocking, desktop_auth_body).answers("DesktopAuthAnswer"),
      command("desktop_mark_signed_out", kBlocking, desktop_mark_signed_out),
      command("desktop_clear_signed_out", kBlocking, desktop_clear_signed_out),
  };
}

}  // namespace

// The order of the appends is the order of the contract. A new group of commands has to be
// appended here, or its names reach neither the contract nor the bodies, and a name may occur once
// across all groups.
host::CommandDeclarations command_declarations() {
  host::CommandDeclarations all;
  host::append(all, preflight_command_declarations());
  host::append(all, studio_command_declarations());
  host::append(all, studio_job_command_declarations());
  host::append(all, backend_commands::declarations());
  host::append(all, shell_commands::declarations());
  host::append(all, desktop_update_commands::declarations());
  host::append(all, native_commands::declarations());
  host::append(all, native_file_commands::declarations());
  host::append(all, browser_download_commands::declarations());
  host::append(all, browser_file_commands::declarations());
  host::append(all, table_declarations());
  host::append(all, support_diagnostics::declarations());
  host::append(all, browser_commands::declarations());
  host::append(all, browser_media_commands::declarations());
  return all;
}

const host::CommandContract& command_contract() {
  // A function-local static is initialised once, on the first call, even when several threads
  // arrive together. Callers may keep the reference, since the object lives until the program
  // ends.
  static const host::CommandContract contract = [] {
    auto made = host::contract_of(command_declarations());
    if (!made) {
      // A name declared twice is a bug of the declarations, which their tests catch.
      log::error("rorer_edazuri::commands", "the command contract is broken: {}", made.error());
      // The initialiser does not run again, so this empty contract then stays for the whole run,
      // and later calls return it without another log line.
      return host::CommandContract();
    }
    return std::move(made).value();
  }();
  return contract;
}

// Nothing is kept here: each call builds the declarations again and takes the bodies from them.
host::CommandBodies command_bodies() { return host::bodies_of(command_declarations()); }

void register_commands(host::Builder& builder) { builder.commands(command_contract(), command_bodies()); }

}  // namespace rorer_edazuri::commands
