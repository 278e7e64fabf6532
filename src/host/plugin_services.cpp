/*
 * Builds five Plugin values, giving each a name, a manifest and a table of lambdas that run when a
 * page calls a command. A handler that needs arguments pulls them out of the PluginCall first; the
 * take helpers answer the call themselves when one is unusable, so the handler then just returns.
 * Most handlers go on to ask a service of the application, and answer_status turns that service's
 * status into the reply. Opening a URL passes url_in_scope before it reaches the opener, and
 * reading an image is answered later, from a blocking task.
 */
#include "host/plugin_services.h"

#include <fmt/format.h>

#include <atomic>

#include "base/crypto.h"
#include "host/app_handle.h"
#include "host/command_args.h"
#include "host/plugin_call.h"
#include "host/plugin_scripts.h"

namespace rorer_edazuri::host {

Plugin make_event_plugin() {
  Plugin plugin;
  plugin.name = "event";
  plugin.manifest = {{"emit", "emit_to", "listen", "unlisten"}, {"emit", "emit_to", "listen", "unlisten"}};
  // Listener ids are handed out here; the page-side bridge keeps the handlers themselves.
  auto next_id = std::make_shared<std::atomic<std::uint64_t>>(1);
  plugin.commands["listen"] = [next_id](PluginCall& call) {
    if (!take<std::string>(call, "event")) return;
    // fetch_add returns the value before the increment, so the ids run 1, 2, 3. The counter sits
    // behind a shared_ptr, so copies of this command keep counting together.
    call.call.responder.resolve(next_id->fetch_add(1));
  };
  plugin.commands["unlisten"] = [](PluginCall& call) {
    // Both arguments are only checked: no listener list is kept here, so there is nothing to
    // remove.
    if (!take<std::string>(call, "event") || !take<std::uint64_t>(call, "eventId")) return;
    call.call.responder.resolve(nullptr);
  };
  plugin.commands["emit"] = [](PluginCall& call) {
    auto event = take<std::string>(call, "event");
    if (!event) return;
    const auto* args = call.call.json();
    // A call without a payload still emits, with null in its place. The pointer is tested first
    // because json() can return null.
    call.app.emit(*event, args && args->contains("payload") ? args->at("payload") : base::Json(nullptr));
    call.call.responder.resolve(nullptr);
  };
  plugin.commands["emit_to"] = [](PluginCall& call) {
    auto target = take<std::string>(call, "target");
    // The event is taken only when the target was there, so a call lacking both is answered with
    // one error, not two.
    auto event = target ? take<std::string>(call, "event") : std::nullopt;
    if (!event) return;
    const auto* args = call.call.json();
    call.app.emit_to(*target, *event, args && args->contains("payload") ? args->at("payload") : base::Json(nullptr));
    call.call.responder.resolve(nullptr);
  };
  return plugin;
}

Plugin make_process_plugin() {
  Plugin plugin;
  plugin.name = "process";
  plugin.manifest = {{"exit", "restart"}, {"exit", "restart"}};
  plugin.commands["exit"] = [](PluginCall& call) {
    auto code = take_optional<std::uint64_t>(call, "code");
    // take_optional has two layers: an empty outer one means the argument was unusable and is
    // already answered, an empty inner one that it was left out, which counts as exit code 0.
    if (!code) return;
    // Answered before the exit is asked for, while the page can still be reached.
    call.call.responder.resolve(nullptr);
    // Only the low eight bits are kept, so 255 stays 255 and 256 becomes 0.
    call.app.exit(static_cast<int>(code->value_or(0) & 0xff));
  };
  plugin.commands["restart"] = [](PluginCall& call) {
    call.call.responder.resolve(nullptr);
    call.app.restart();
  };
  return plugin;
}

bool url_in_scope(const std::vector<const CommandScope*>& scopes, const std::string& url) {
  // An entry without a string "url" matches nothing, whether it stands under deny or allow.
  auto matches = [&](const base::Json& entry) {
    auto pattern = entry.find("url");
    return pattern != entry.end() && pattern->is_string() && glob_match(pattern->get<std::string>(), url);
  };
  // Every scope's deny entries are checked before the first allow entry. Merging the two loops
  // would let an allow in the first scope win over a deny in the second.
  for (const auto* scope : scopes) {
    for (const auto& entry : scope->deny) {
      if (matches(entry)) return false;
    }
  }
  for (const auto* scope : scopes) {
    for (const auto& entry : scope->allow) {
      if (matches(entry)) return true;
    }
  }
  // No match means refusal, so an empty scope list admits no URL.
  return false;
}

Plugin make_opener_plugin() {
  Plugin plugin;
  plugin.name = "opener";
  plugin.init_scripts.emplace_back(opener_page_script());
  // open_path is a command but stays out of the second list, the default set.
  plugin.manifest = {{"open_url", "open_path", "reveal_item_in_dir"}, {"open_url", "reveal_item_in_dir"}};
  plugin.commands["open_url"] = [](PluginCall& call) {
    auto url = take<std::string>(call, "url");
    if (!url) return;
    auto with = take_optional<std::string>(call, "with");
    if (!with) return;
    // The scope names no program, so a call that asks for one is refused as well.
    if (*with || !url_in_scope(call.scopes, *url)) {
      call.call.responder.reject(
          fmt::format("Not allowed to open url {}{}", *url, *with ? fmt::format(" with {}", **with) : ""));
      return;
    }
    // Reached only with no program named and the URL admitted by the scope.
    answer_status(call, call.app.opener().open_url(*url));
  };
  plugin.commands["open_path"] = [](PluginCall& call) {
    auto path = take<std::string>(call, "path");
    auto with = path ? take_optional<std::string>(call, "with") : std::nullopt;
    if (!with) return;
    // An absent "with" is passed on as an empty optional, leaving the choice of program to the
    // opener.
    answer_status(call, call.app.opener().open_path(*path, *with));
  };
  plugin.commands["reveal_item_in_dir"] = [](PluginCall& call) {
    auto path = take<std::string>(call, "path");
    if (!path) return;
    answer_status(call, call.app.opener().reveal(*path));
  };
  return plugin;
}

Plugin make_clipboard_plugin() {
  Plugin plugin;
  plugin.name = "clipboard-manager";
  plugin.manifest = {{"clear", "read_image", "read_text", "write_html", "write_image", "write_text"}, {}};
  plugin.commands["write_text"] = [](PluginCall& call) {
    auto text = take<std::string>(call, "text");
    if (!text) return;
    answer_status(call, call.app.clipboard().write_text(*text));
  };
  plugin.commands["read_text"] = [](PluginCall& call) {
    auto text = call.app.clipboard().read_text();
    // There are three outcomes: a failed read rejects, a clipboard without text resolves to null,
    // and text resolves to a string.
    if (!text) return (void)call.call.responder.reject(text.error());
    call.call.responder.resolve(*text ? base::Json(**text) : base::Json(nullptr));
  };
  plugin.commands["read_image"] = [](PluginCall& call) {
    // Reading waits on the clipboard owner: off the main thread.
    call.app.spawn_blocking([&app = call.app, responder = call.call.responder] {
      // The task works on its own copy of the responder and does not touch `call`, which belongs
      // to the handler that has returned by then.
      auto png = app.clipboard().read_png();
      if (!png) return (void)responder.reject(png.error());
      // Unlike read_text, an empty result is an error here, so a page must expect a rejection when
      // no image was copied.
      if (!*png) return (void)responder.reject("The clipboard holds no image.");
      responder.resolve_bytes(std::move(**png));
    });
  };
  return plugin;
}

Plugin make_notification_plugin() {
  Plugin plugin;
  plugin.name = "notification";
  plugin.init_scripts.emplace_back(notification_page_script());
  plugin.manifest = {{"is_permission_granted", "notify", "request_permission", "show"},
                     {"is_permission_granted", "notify", "request_permission", "show"}};
  // Desktop notifications need no permission from the user here.
  plugin.commands["is_permission_granted"] = [](PluginCall& call) { call.call.responder.resolve(true); };
  plugin.commands["request_permission"] = [](PluginCall& call) { call.call.responder.resolve("granted"); };
  plugin.commands["notify"] = [](PluginCall& call) {
    const auto* args = call.call.json();
    // Missing options become an empty object, which leaves title and body as empty strings.
    base::Json options = args && args->contains("options") ? args->at("options") : base::Json::object();
    // Must come before the value() calls below, which work on objects only.
    if (!options.is_object()) return (void)call.call.responder.reject("The notification options must be an object.");
    auto title = options.value("title", std::string());
    auto body = options.value("body", std::string());
    answer_status(call, call.app.notifications().notify(title, body));
  };
  return plugin;
}

}  // namespace rorer_edazuri::host
