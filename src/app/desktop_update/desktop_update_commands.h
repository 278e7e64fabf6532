#pragma once
// The desktop self-update's commands, declared beside their bodies.
//
//   check_desktop_update           async  -> DesktopUpdateInfo or null
//   download_desktop_update        async  -> null; progress as "desktop-update-download"
//   install_desktop_update         async  -> null (the application ends once the installer runs)
//   desktop_update_bundle_status   sync   -> {"version", "downloaded", "downloading"}
//   desktop_update_policy          sync   -> {"mode", "releasePageBaseUrl", "releaseTagPrefix"}
//   check_desktop_manual_update    async  -> null
//   desktop_update_cleanup_armed   async  -> whether the job's kill-on-close is armed
//   resume_desktop_update_cleanup  async  -> null, after re-arming the stop guard and kill-on-close

#include <string_view>

#include "host/command_declaration.h"

namespace rorer_edazuri::desktop_update_commands {

inline constexpr std::string_view kDownloadEvent = "desktop-update-download";

// The commands, declared with their bodies.
host::CommandDeclarations declarations();

}  // namespace rorer_edazuri::desktop_update_commands
