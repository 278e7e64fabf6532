#pragma once
// The bodies of the shell's own commands: the window-layout markers, the relaunch marker and the
// launched-hidden value, launch at login, close to tray, the tray's server item, revealing the
// main window, the front end's activity reports and the GPU-rendering setting. The command table
// takes their arguments and runs the caller checks before them.

#include "host/command_router.h"

namespace rorer_edazuri::shell_commands {

using host::CommandContext;
using host::CommandResult;

CommandResult reset_app_window_layout_initialized(CommandContext& context);
CommandResult mark_app_window_layout_initialized(CommandContext& context);
CommandResult has_initialized_app_window_layout(CommandContext& context);
CommandResult take_native_layout_restored(CommandContext& context);
CommandResult has_saved_window_state(CommandContext& context);
CommandResult reveal_main_window(CommandContext& context);
CommandResult was_launched_hidden(CommandContext& context);
CommandResult mark_in_app_relaunch(CommandContext& context);
CommandResult clear_in_app_relaunch(CommandContext& context);
CommandResult get_close_to_tray(CommandContext& context);
CommandResult set_close_to_tray(CommandContext& context);
CommandResult get_launch_at_login(CommandContext& context);
CommandResult set_launch_at_login(CommandContext& context);
CommandResult set_tray_server_status(CommandContext& context);
CommandResult set_training_active(CommandContext& context);
CommandResult set_renderer_activity(CommandContext& context);
CommandResult get_gpu_rendering(CommandContext& context);
CommandResult set_gpu_rendering(CommandContext& context);
CommandResult relaunch_to_apply_gpu_rendering(CommandContext& context);

}  // namespace rorer_edazuri::shell_commands
