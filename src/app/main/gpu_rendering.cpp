/*
 * Reads, stores and reports the GPU setting kept as one word in a small file. Reading turns a
 * failure into auto plus a warning text, which read_setting logs and read_setting_quietly hands
 * back. Storing writes the file before it touches the old flag or the launch state, so a failed
 * save changes neither. The status compares the stored value with the one this run started with.
 */
#include "app/main/gpu_rendering.h"

#include <fmt/format.h>

#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"

namespace rorer_edazuri::gpu_rendering {

namespace fs = std::filesystem;

namespace {

base::Json optional_text(const std::optional<std::string>& text) {
  return text ? base::Json(*text) : base::Json(nullptr);
}
}  // namespace

std::string_view setting_name(GpuRenderingSetting setting) {
  switch (setting) {
    case GpuRenderingSetting::On: return "on";
    case GpuRenderingSetting::Off: return "off";
    default: return "auto";
  }
}

std::optional<GpuRenderingSetting> setting_from_name(std::string_view name) {
  if (name == "auto") return GpuRenderingSetting::Auto;
  if (name == "on") return GpuRenderingSetting::On;
  if (name == "off") return GpuRenderingSetting::Off;
  return std::nullopt;
}

SettingReading read_setting_quietly(const fs::path& folder) {
  fs::path file = folder / kSettingFileName;
  auto contents = base::read_small_file(file, {base::kMarkerFileLimit});
  // The read succeeded but found no file: that is the plain default, so no warning is given.
  if (contents && !contents->has_value()) return {GpuRenderingSetting::Auto, std::nullopt};
  if (!contents || !base::is_valid_utf8(**contents)) {
    std::string why = contents ? "the file is not valid UTF-8 text" : contents.error();
    return {GpuRenderingSetting::Auto, fmt::format("Could not read GPU rendering setting {}: {}", file.string(), why)};
  }
  // Trimming and lowercasing happen here and not in setting_from_name, so a file holding "Off" and
  // a newline reads as off, while the name "Off" passed directly is refused.
  if (auto setting = setting_from_name(base::ascii_lower(base::trim(**contents)))) return {*setting, std::nullopt};
  return {GpuRenderingSetting::Auto, fmt::format("Ignoring invalid GPU rendering setting {}", file.string())};
}

GpuRenderingSetting read_setting(const fs::path& folder) {
  auto reading = read_setting_quietly(folder);
  if (reading.warning) log::warn(kLogTarget, "{}", *reading.warning);
  return reading.setting;
}

std::optional<std::string> browser_args_for(GpuRenderingSetting setting) {
  if (setting != GpuRenderingSetting::Off) return std::nullopt;
  return fmt::format("{} {}", kDefaultBrowserArgs, kDisableGpuArg);
}

base::OrderedJson status(const LaunchState& launch, GpuRenderingSetting stored) {
  // Loaded once, so that the two answers below agree even if the mark is set meanwhile.
  bool cleared = launch.fallback_cleared.load();
  base::OrderedJson answer;
  answer["setting"] = setting_name(stored);
  answer["configurable"] = true;
  // Launched with auto, storing off gives true and storing auto again gives false, unless a
  // fallback active at launch has been cleared since.
  answer["restartRequired"] = stored != launch.setting_at_launch || (cleared && launch.fallback_active_at_launch);
  answer["fallbackActive"] = launch.fallback_active_at_launch && !cleared;
  answer["envOverride"] = optional_text(launch.env_override);
  answer["oldWebkitWarning"] = optional_text(launch.old_webkit_warning);
  answer["oldDriverWarning"] = optional_text(launch.old_driver_warning);
  return answer;
}

base::Result<base::OrderedJson> store_setting(const fs::path& folder, GpuRenderingSetting setting, LaunchState& launch) {
  fs::path target = folder / kSettingFileName;
  if (auto written = base::atomic_write(target, fmt::format("{}\n", setting_name(setting))); !written) {
    return base::err(fmt::format("Failed to save GPU rendering setting {}: {}", target.string(), written.error()));
  }
  std::error_code ec;
  // A missing flag and a failed removal both give false here; neither undoes the save nor is
  // logged.
  if (fs::remove(folder / kLegacyFallbackFlagName, ec)) {
    log::info(kLogTarget, "GPU rendering fallback flag cleared: setting set to {}", setting_name(setting));
  }
  // Set before the status is built, so the answer already shows the fallback as inactive.
  if (launch.fallback_active_at_launch) launch.fallback_cleared = true;
  log::info(kLogTarget, "GPU rendering setting saved: {}", setting_name(setting));
  return status(launch, setting);
}

}  // namespace rorer_edazuri::gpu_rendering
