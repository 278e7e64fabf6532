#pragma once
// The GPU-rendering setting: "auto", "on" or "off" in the marker file "gpu-rendering-v1". It is
// read once at start, before any webview exists ("off" starts every webview without hardware
// acceleration); a change takes effect at the next start.

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace rorer_edazuri::gpu_rendering {

enum class GpuRenderingSetting { Auto, On, Off };

inline constexpr std::string_view kSettingFileName = "gpu-rendering-v1";
inline constexpr std::string_view kLegacyFallbackFlagName = "gpu-rendering-unsafe-v1";
// The webview's default arguments, repeated because a window with arguments of its own drops them.
inline constexpr std::string_view kDefaultBrowserArgs =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection";
inline constexpr std::string_view kDisableGpuArg = "--disable-gpu";

std::string_view setting_name(GpuRenderingSetting setting);
// Exact, case-sensitive names, as the command accepts them.
std::optional<GpuRenderingSetting> setting_from_name(std::string_view name);

inline constexpr std::string_view kLogTarget = "rorer_edazuri::gpu_rendering";

// The setting stored in `folder`; never fails (a missing, unreadable or invalid file is auto, with
// a warning that names the file).
GpuRenderingSetting read_setting(const std::filesystem::path& folder);
// The same reading without logging, for start-up, which reads the setting before logging starts
// and logs the warning once it has.
struct SettingReading {
  GpuRenderingSetting setting = GpuRenderingSetting::Auto;
  std::optional<std::string> warning;
};
SettingReading read_setting_quietly(const std::filesystem::path& folder);

// What start-up does with the setting: the main window's browser arguments when it is off.
std::optional<std::string> browser_args_for(GpuRenderingSetting setting);

}  // namespace rorer_edazuri::gpu_rendering

namespace rorer_edazuri {

// This run's rendering, fixed at start except for the fallback-cleared mark.
struct LaunchState {
  gpu_rendering::GpuRenderingSetting setting_at_launch = gpu_rendering::GpuRenderingSetting::Auto;
  bool fallback_active_at_launch = false;
  std::atomic<bool> fallback_cleared{false};
  std::optional<std::string> env_override;
  std::optional<std::string> old_webkit_warning;
  std::optional<std::string> old_driver_warning;
};

}  // namespace rorer_edazuri

namespace rorer_edazuri::gpu_rendering {

// The status answer, with its keys in their fixed order.
base::OrderedJson status(const LaunchState& launch, GpuRenderingSetting stored);

// Stores the setting in `folder` (atomically), drops the legacy fallback flag, and answers the
// status for the value just stored.
base::Result<base::OrderedJson> store_setting(const std::filesystem::path& folder, GpuRenderingSetting setting,
                                              LaunchState& launch);

}  // namespace rorer_edazuri::gpu_rendering
