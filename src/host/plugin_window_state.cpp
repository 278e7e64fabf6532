/*
 * Keeps one record per window label in memory and moves it between live windows and a file. Setup
 * loads the file and hands a WindowStateManager to the application's states, where the event hooks
 * and page commands then find it; the commands fetch it without a null check, so setup must have
 * run before them. Window events restore, record or save through the manager, and page commands
 * use the same save and restore with flags of their own. The records and known labels are guarded
 * by one mutex, which is not held while the file is written.
 */
#include "host/plugin_window_state.h"

#include <fmt/format.h>

#include <cmath>

#include "base/fs.h"
#include "base/log.h"
#include "host/command_args.h"

namespace rorer_edazuri::host {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "rorer_edazuri::host::window_state";

// Rounds to the nearest whole pixel, halves away from zero: 100.5 is stored as 101 and -0.5 as -1.
std::int32_t to_i32(double value) {
  return static_cast<std::int32_t>(std::clamp(std::lround(value), -2147483647L - 1, 2147483647L));
}
std::uint32_t to_u32(double value) {
  return static_cast<std::uint32_t>(std::clamp(std::lround(value), 0L, 4294967295L));
}

// Tests one point, the saved top-left corner, with right and bottom edges outside. With a single
// 1920 wide display at the origin, a saved x of 2500 gives false, and restore then leaves the
// position alone.
bool on_some_display(const std::vector<MonitorInfo>& monitors, std::int32_t x, std::int32_t y) {
  if (monitors.empty()) return true;  // the back end cannot tell: trust the file
  for (const auto& m : monitors) {
    if (x >= m.area.x && y >= m.area.y && x < m.area.x + m.area.width && y < m.area.y + m.area.height) return true;
  }
  return false;
}

// The optional "flags" argument of the page commands; the configured flags when absent.
std::optional<std::uint32_t> flags_argument(PluginCall& call, std::uint32_t configured) {
  auto flags = CommandArgs(call.call).optional<std::uint64_t>("flags");
  if (!flags) {
    call.call.responder.reject(flags.error());
    return std::nullopt;
  }
  // The mask drops bits that are not state flags before the value is narrowed to 32 bits. An
  // explicit 0 stays 0 and selects nothing; only an absent argument takes the configured flags.
  return static_cast<std::uint32_t>(flags->value_or(configured) & kStateAll);
}

// The saved states; none when there is no file. An error (the file cannot be read, or is not a
// window-state file) means the file is damaged.
base::Result<WindowStates> load_window_states(const fs::path& file) {
  auto contents = base::read_small_file(file, {base::kRecordFileLimit});
  if (!contents) return std::move(contents).take_error();
  if (!contents->has_value()) return WindowStates{};
  return parse_window_states(**contents);
}

}  // namespace

WindowStateManager::WindowStateManager(WindowStateOptions options, std::optional<fs::path> file, WindowStates loaded)
    : options_(std::move(options)), file_(std::move(file)), states_(std::move(loaded)) {
  // Labels from the file count as known from the start, so save also refreshes a window that has
  // not moved in this run.
  for (const auto& [label, state] : states_) known_labels_.insert(label);
}

void WindowStateManager::track(const std::string& label) {
  std::lock_guard<std::mutex> lock(mutex_);
  known_labels_.insert(label);
}

void WindowStateManager::record(const Window& window, std::uint32_t flags) {
  if (window.is_minimized()) return;
  bool maximized = window.is_maximized();
  bool fullscreen = window.is_fullscreen();
  std::lock_guard<std::mutex> lock(mutex_);
  known_labels_.insert(window.label());
  auto [it, fresh] = states_.try_emplace(window.label());
  PersistedWindowState& s = it->second;
  // A new record starts decorated and visible. If flags leave those bits out now, a later restore
  // that includes them neither strips the frame nor hides the window.
  if (fresh) {
    s.decorated = true;
    s.visible = true;
  }
  if (flags & kStateMaximized) s.maximized = maximized;
  if (flags & kStateFullscreen) s.fullscreen = fullscreen;
  if (flags & kStateDecorations) s.decorated = window.is_decorated();
  if (flags & kStateVisible) s.visible = window.is_visible();
  // Tests the real window state, not the flags. A window of 800 by 600 maximized to 1920 by 1080
  // keeps 800 by 600 in its record, and that is the size restored beneath the maximized state.
  if (maximized || fullscreen) return;
  if (flags & kStateSize) {
    auto size = window.inner_size();
    s.width = to_u32(size.width);
    s.height = to_u32(size.height);
  }
  if (flags & kStatePosition) {
    auto position = window.outer_position();
    // The old position must be copied before it is overwritten: a move from x 100 to 140 leaves
    // prev_x 100 and x 140.
    s.prev_x = s.x;
    s.prev_y = s.y;
    s.x = to_i32(position.x);
    s.y = to_i32(position.y);
  }
}

base::Status WindowStateManager::save(AppHandle& app, std::uint32_t flags) {
  std::set<std::string> labels;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Works on a copy because record locks the same mutex, and a std::mutex locked twice by one
    // thread can deadlock. A known label whose window is gone keeps its last record and is still
    // written.
    labels = known_labels_;
  }
  for (const auto& label : labels) {
    if (auto window = app.get_window(label)) record(*window, flags);
  }
  return write_file();
}

base::Status WindowStateManager::write_file() {
  if (!file_) return base::err("The window state cannot be saved: the configuration folder is unknown.");
  std::string text;
  {
    // The lock covers only the conversion to text, so a slow disk does not hold up window events
    // that record.
    std::lock_guard<std::mutex> lock(mutex_);
    text = serialize_window_states(states_);
  }
  // Saved on the way out: replaced whole, but not flushed to the disk, so a busy disk never holds
  // the exit. A state lost to a power cut is only a window placed by default.
  if (auto written = base::atomic_write(*file_, text, {.sync = false}); !written) {
    return base::err(fmt::format("Could not save the window state: {}", written.error()));
  }
  return {};
}

std::optional<PersistedWindowState> WindowStateManager::saved(const std::string& label) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = states_.find(label);
  if (it == states_.end()) return std::nullopt;
  return it->second;
}

base::Status WindowStateManager::restore(Window& window, std::uint32_t flags) {
  // This is a copy. The steps below move and resize the window, and the events they raise can
  // change the stored record midway without affecting what is applied here.
  auto state = saved(window.label());
  if (!state) return {};
  track(window.label());
  // Every step is tried; the first failure is the answer.
  base::Status first_failure;
  auto attempt = [&](base::Status status) {
    if (!status && first_failure) first_failure = std::move(status);
  };
  // The order matters: size and position go in before maximize and full screen, so that leaving
  // those states returns to the saved geometry, and visibility comes last, so that a hidden window
  // appears already in place.
  if ((flags & kStateDecorations) && state->decorated != window.is_decorated()) attempt(window.set_decorations(state->decorated));
  // A zero width or height is skipped and is not a failure; the window keeps the size it has.
  if ((flags & kStateSize) && state->width > 0 && state->height > 0) {
    attempt(window.set_size({static_cast<double>(state->width), static_cast<double>(state->height)}));
  }
  if ((flags & kStatePosition) && on_some_display(window.available_monitors(), state->x, state->y)) {
    attempt(window.set_position({static_cast<double>(state->x), static_cast<double>(state->y)}));
  }
  // Maximize and full screen are only ever turned on: a saved false does not undo them on a window
  // that is already in that state. Visibility below is applied both ways.
  if ((flags & kStateMaximized) && state->maximized) attempt(window.maximize());
  if ((flags & kStateFullscreen) && state->fullscreen) attempt(window.set_fullscreen(true));
  if (flags & kStateVisible) attempt(state->visible ? window.show() : window.hide());
  return first_failure;
}

Plugin make_window_state_plugin(WindowStateOptions options) {
  Plugin plugin;
  plugin.name = "window-state";
  // These lists are written by hand, so a new command has to be added to both of them as well as
  // to plugin.commands.
  plugin.manifest = {{"filename", "restore_state", "save_window_state"}, {"filename", "restore_state", "save_window_state"}};

  plugin.setup = [options](AppHandle& app) -> base::Status {
    std::optional<fs::path> folder = options.folder;
    if (!folder) {
      auto config = app.paths().app_config_dir();
      if (config) {
        folder = *config;
      } else {
        // Not an error of setup: the manager is still created without a file, so records work in
        // memory, while each save reports a failure.
        log::warn(kLog, "Window state will not be kept: {}", config.error());
      }
    }
    std::optional<fs::path> file;
    WindowStates loaded;
    if (folder) {
      file = *folder / options.file_name;
      auto states = load_window_states(*file);
      if (states) {
        loaded = std::move(*states);
      } else if (!base::set_aside_damaged(*file, states.error(), kLog)) {
        // What cannot be moved aside is not overwritten on exit either: the evidence stays.
        file.reset();
      }
    }
    return app.states().manage(std::make_shared<WindowStateManager>(options, std::move(file), std::move(loaded)));
  };

  plugin.on_window_event = [](AppHandle& app, const WindowEvent& event) {
    auto manager = app.try_state<WindowStateManager>();
    if (!manager) return;
    auto window = app.get_window(event.window_label);
    switch (event.kind) {
      case WindowEvent::Kind::created:
        manager->track(event.window_label);
        // The label is tracked above even when the restore is skipped, so save still covers this
        // window.
        if (window && !manager->skips_initial_restore(event.window_label)) {
          if (auto status = manager->restore(*window, manager->flags()); !status) {
            log::warn(kLog, "Could not restore the window {}: {}", event.window_label, status.error());
          }
        }
        break;
      case WindowEvent::Kind::moved:
      case WindowEvent::Kind::resized:
        if (window) manager->record(*window, manager->flags());
        break;
      case WindowEvent::Kind::close_requested:
        if (window) manager->record(*window, manager->flags());
        if (auto status = manager->save(app, manager->flags()); !status) log::warn(kLog, "{}", status.error());
        break;
      default:
        break;
    }
  };

  plugin.on_exit = [](AppHandle& app) {
    auto manager = app.try_state<WindowStateManager>();
    if (!manager) return;
    if (auto status = manager->save(app, manager->flags()); !status) log::warn(kLog, "{}", status.error());
  };

  plugin.commands["filename"] = [](PluginCall& call) {
    call.call.responder.resolve(call.app.state<WindowStateManager>().file_name());
  };
  plugin.commands["save_window_state"] = [](PluginCall& call) {
    auto& manager = call.app.state<WindowStateManager>();
    auto flags = flags_argument(call, manager.flags());
    if (!flags) return;
    // Narrower flags limit only what is refreshed from the windows. The file is still written
    // whole, with the other fields as last recorded.
    auto status = manager.save(call.app, *flags);
    if (!status) return (void)call.call.responder.reject(status.error());
    call.call.responder.resolve(nullptr);
  };
  plugin.commands["restore_state"] = [](PluginCall& call) {
    auto& manager = call.app.state<WindowStateManager>();
    // The label is required here, with no fallback to the caller's window. A window that exists
    // but has no saved record is left as it is, and the call succeeds.
    auto label = CommandArgs(call.call).required<std::string>("label");
    if (!label) return (void)call.call.responder.reject(label.error());
    auto flags = flags_argument(call, manager.flags());
    if (!flags) return;
    auto window = call.app.get_window(*label);
    if (!window) return (void)call.call.responder.reject(fmt::format("There is no window labelled {}.", *label));
    auto status = manager.restore(*window, *flags);
    if (!status) return (void)call.call.responder.reject(status.error());
    call.call.responder.resolve(nullptr);
  };
  return plugin;
}

}  // namespace rorer_edazuri::host
