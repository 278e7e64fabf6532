/*
 * Keeps objects alive under the numbers that pages hold for them, and drops one when its page
 * sends the close command. A plugin's setup calls ensure_resource_table first; add then hands out
 * a number, which later calls turn back into a shared pointer until close removes the entry. One
 * mutex guards the map and the counter.
 */
#include "host/resources.h"

#include <fmt/format.h>

#include "host/app_handle.h"
#include "host/plugin_call.h"

namespace rorer_edazuri::host {

ResourceId ResourceTable::add(std::shared_ptr<Resource> resource) {
  std::lock_guard<std::mutex> lock(mutex_);
  ResourceId rid = next_++;
  resources_.emplace(rid, std::move(resource));
  return rid;
}

// The caller becomes a co-owner, so a resource closed meanwhile on another thread lives until that
// caller lets go.
std::shared_ptr<Resource> ResourceTable::find(ResourceId rid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = resources_.find(rid);
  return it == resources_.end() ? nullptr : it->second;
}

bool ResourceTable::close(ResourceId rid) {
  // Must stay declared before the lock: locals die in reverse order, so the mutex is already free
  // when this reference goes.
  std::shared_ptr<Resource> doomed;  // released outside the lock: a tray's destructor touches the back end
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = resources_.find(rid);
  if (it == resources_.end()) return false;
  doomed = std::move(it->second);
  resources_.erase(it);
  return true;
}

std::size_t ResourceTable::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return resources_.size();
}

std::string ResourceTable::fmt_missing(ResourceId rid) { return fmt::format("There is no resource {}; it may have been closed.", rid); }

std::string ResourceTable::fmt_wrong_kind(ResourceId rid, const std::string& found, std::string_view wanted) {
  return fmt::format("The resource {} is a {}, not a {}.", rid, found, wanted);
}

base::Status ensure_resource_table(AppHandle& app) {
  // Lets more than one plugin call this; the registry refuses a second registration of a type.
  if (app.try_state<ResourceTable>()) return {};
  return app.states().manage(std::make_shared<ResourceTable>());
}

ResourceTable& resource_table(AppHandle& app) { return app.state<ResourceTable>(); }

Plugin make_resources_plugin() {
  Plugin plugin;
  plugin.name = "resources";
  plugin.manifest = {{"close"}, {"close"}};
  plugin.setup = ensure_resource_table;
  plugin.commands["close"] = [](PluginCall& call) {
    auto rid = take<std::uint64_t>(call, "rid");
    if (!rid) return;
    // The range test comes before the cast: 4294967297 would otherwise wrap to 1 and close an
    // unrelated resource.
    if (*rid > UINT32_MAX || !resource_table(call.app).close(static_cast<ResourceId>(*rid))) {
      return (void)call.call.responder.reject(fmt::format("There is no resource {}; it may have been closed.", *rid));
    }
    call.call.responder.resolve(nullptr);
  };
  return plugin;
}

}  // namespace rorer_edazuri::host
