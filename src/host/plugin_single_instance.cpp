/*
 * Keeps one running instance and passes links from later launches to it. The single-instance setup
 * either stores the claim until exit or sends this launch to the process that holds it and ends
 * this one. A launch received by the running instance goes from the platform callback to the main
 * thread, through lone_link into DeepLinks, and from there to the pages and the application's
 * callback. The deep-link plugin's setup puts DeepLinks into the application's states, where both
 * the hand-over and get_current look it up.
 */
#include "host/plugin_single_instance.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#include "base/log.h"
#include "base/text.h"
#include "base/url.h"
#include "platform/single_instance.h"

namespace rorer_edazuri::host {

namespace {
constexpr std::string_view kLog = "rorer_edazuri::host";

// The link of a command line: exactly one argument after the program path.
std::optional<std::string> lone_link(const std::vector<std::string>& args, const DeepLinks& links) {
  // With "app" as program, {"app", "vozev:x"} can yield a link, while {"app"} and {"app",
  // "--flag", "vozev:x"} yield none. The size test comes first so that args[1] exists.
  if (args.size() != 2 || !links.accepts(args[1])) return std::nullopt;
  return args[1];
}
}  // namespace

bool DeepLinks::accepts(std::string_view url) const {
  // Text that is no URL is refused, and so is every URL when the scheme list is empty. schemes_ is
  // set only in the constructor, so it is read without the mutex.
  const auto parsed = base::Url::parse(url);
  if (!parsed) return false;
  return std::any_of(schemes_.begin(), schemes_.end(),
                     [&](const std::string& scheme) { return base::equals_ignore_ascii_case(parsed->scheme(), scheme); });
}

void DeepLinks::remember(const std::string& url) {
  std::lock_guard<std::mutex> lock(mutex_);
  current_ = url;
}

void DeepLinks::open(AppHandle& app, const std::string& url) {
  // Stored before the event goes out, so a page that reacts with get_current does not find an
  // older link. The mutex is free again before emit runs.
  remember(url);
  app.emit(kDeepLinkEvent, base::Json::array({url}));
}

std::optional<std::string> DeepLinks::current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_;
}

Plugin make_single_instance_plugin(SingleInstanceOptions options) {
  Plugin plugin;
  plugin.name = "single-instance";
  // The claim is released in on_exit, before a restart starts the next process: held until the
  // process ends, it would make the new process hand its launch over to the one that is leaving.
  auto held = std::make_shared<std::shared_ptr<platform::SingleInstance>>();
  // Both lambdas share the holder and this mutex, because on_exit is created before setup has a
  // claim to store.
  auto held_mutex = std::make_shared<std::mutex>();
  plugin.on_exit = [held, held_mutex](AppHandle&) {
    // The claim is moved out under the lock but destroyed when this function returns, with the
    // mutex already free. Without a stored claim, or on a second run, nothing happens.
    std::shared_ptr<platform::SingleInstance> released;
    {
      std::lock_guard<std::mutex> lock(*held_mutex);
      released = std::move(*held);
    }
    if (released) log::info(kLog, "released the single-instance claim");
  };
  plugin.setup = [options = std::move(options), held, held_mutex](AppHandle& app) -> base::Status {
    auto claim = platform::SingleInstance::claim(options.lock_name, [&app, callback = options.on_second_instance](
                                                                        platform::HandOver hand_over) {
      app.run_on_main_thread([&app, callback, hand_over = std::move(hand_over)] {
        // Without the deep-link plugin there is no such state; the link step is skipped and the
        // callback still runs.
        if (auto links = app.try_state<DeepLinks>()) {
          if (auto link = lone_link(hand_over.args, *links)) links->open(app, *link);
        }
        if (callback) callback(app, hand_over.args, hand_over.cwd);
      });
    });
    if (!claim) return std::move(claim).take_error();
    // A set `primary` means this process is the first one; otherwise the launch is handed over
    // below.
    if (claim->primary) {
      // Held until the application exits (see on_exit above).
      std::lock_guard<std::mutex> lock(*held_mutex);
      *held = std::shared_ptr<platform::SingleInstance>(std::move(claim->primary));
      return {};
    }
    std::error_code error;
    // The error_code form does not throw: if the folder cannot be read, an empty path is sent.
    auto cwd = std::filesystem::current_path(error);
    auto handed = platform::hand_over_to_primary(options.lock_name, {options.args, cwd.string()});
    // A failed hand-over returns its error before exit_process, so the launch does not end here
    // with code 0 as if it had been delivered.
    if (!handed) return handed;
    log::info(kLog, "handed the launch over to the running instance");
    auto exit_process = options.exit_process ? options.exit_process : [](int code) { std::exit(code); };
    exit_process(0);
    // Reached only when exit_process returns, as a test's replacement may; the error keeps setup
    // from reporting success in a second process.
    return base::err("This launch was handed over to the running instance.");
  };
  return plugin;
}

Plugin make_deep_link_plugin(std::vector<std::string> schemes, std::vector<std::string> launch_args) {
  Plugin plugin;
  plugin.name = "deep-link";
  plugin.manifest = {{"get_current", "is_registered", "register", "unregister"}, {"get_current"}};
  plugin.setup = [schemes = std::move(schemes), launch_args = std::move(launch_args)](AppHandle& app) -> base::Status {
    auto links = std::make_shared<DeepLinks>(schemes);
    if (auto link = lone_link(launch_args, *links)) {
      // At launch no page listens yet: the link is only remembered, and get_current answers it.
      links->remember(*link);
    }
    return app.states().manage(links);
  };
  plugin.commands["get_current"] = [](PluginCall& call) {
    auto links = call.app.try_state<DeepLinks>();
    auto current = links ? links->current() : std::nullopt;
    // Has the same one-element array shape as the event's payload, or null when no link was
    // opened.
    call.call.responder.resolve(current ? base::Json::array({*current}) : base::Json(nullptr));
  };
  return plugin;
}

}  // namespace rorer_edazuri::host
