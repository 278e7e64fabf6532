#pragma once
// The single-instance and deep-link plugins.
//
// Single instance: set up first, it claims the per-user instance. In a second process it hands the
// command line and working folder to the running instance and ends the process with code 0, so no
// later plugin runs there. In the running instance each hand-over arrives on the main thread: a
// lone argument that is a link of a deep-link scheme becomes the current link (announced to pages
// as "deep-link://new-url"), then the application's callback runs.
//
// Deep links: the current link (the one the application was opened with, or the latest handed
// over), answered to pages by "plugin:deep-link|get_current".

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/app_handle.h"
#include "host/plugin.h"

namespace rorer_edazuri::host {

// Managed by the deep-link plugin's setup.
class DeepLinks {
 public:
  explicit DeepLinks(std::vector<std::string> schemes) : schemes_(std::move(schemes)) {}
  // Whether `url` parses as a URL of one of the configured schemes ("vozev:...", any case of the
  // scheme).
  bool accepts(std::string_view url) const;
  void remember(const std::string& url);
  // Makes `url` the current link and tells every page.
  void open(AppHandle& app, const std::string& url);
  std::optional<std::string> current() const;

 private:
  std::vector<std::string> schemes_;
  mutable std::mutex mutex_;
  std::optional<std::string> current_;
};

// The event pages receive with the list of opened links.
inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

using SecondInstanceCallback =
    std::function<void(AppHandle& app, const std::vector<std::string>& args, const std::string& cwd)>;

struct SingleInstanceOptions {
  std::string lock_name = "dev.pelmo.vozev-single-instance";
  std::vector<std::string> args;  // this process's command line, program path first
  SecondInstanceCallback on_second_instance;
  // Ends a second process after its hand-over; tests replace it.
  std::function<void(int)> exit_process;
};

Plugin make_single_instance_plugin(SingleInstanceOptions options);
// `launch_args`: the command line, whose lone argument may be the link the application opened with.
Plugin make_deep_link_plugin(std::vector<std::string> schemes, std::vector<std::string> launch_args);

}  // namespace rorer_edazuri::host
