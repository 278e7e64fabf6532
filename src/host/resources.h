#pragma once
// Resources that pages create and refer to by number: images, menus and their items, tray icons.
// A page holds only the number (the resource id); the table holds the object until the page closes
// it ("plugin:resources|close") or the application ends. Ids are never reused within a run.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"
#include "host/plugin.h"
#include "host/plugin_call.h"

namespace rorer_edazuri::host {

class AppHandle;

class Resource {
 public:
  virtual ~Resource() = default;
  // "image", "menu", "menu item", "tray": named in errors.
  virtual std::string kind() const = 0;
};

using ResourceId = std::uint32_t;

class ResourceTable {
 public:
  ResourceId add(std::shared_ptr<Resource> resource);
  // The resource of that id and type; an error sentence names what was found instead.
  template <class T>
  base::Result<std::shared_ptr<T>> get(ResourceId rid, std::string_view wanted) const {
    auto found = find(rid);
    if (!found) return base::err(fmt_missing(rid));
    auto typed = std::dynamic_pointer_cast<T>(found);
    if (!typed) return base::err(fmt_wrong_kind(rid, found->kind(), wanted));
    return typed;
  }
  std::shared_ptr<Resource> find(ResourceId rid) const;
  // Removes the resource; false when there was none.
  bool close(ResourceId rid);
  std::size_t size() const;

 private:
  static std::string fmt_missing(ResourceId rid);
  static std::string fmt_wrong_kind(ResourceId rid, const std::string& found, std::string_view wanted);
  mutable std::mutex mutex_;
  ResourceId next_ = 1;
  std::map<ResourceId, std::shared_ptr<Resource>> resources_;
};

// The application's table, managed by the first plugin that needs it (setup hooks run in order on
// one thread, so this never races).
base::Status ensure_resource_table(AppHandle& app);
ResourceTable& resource_table(AppHandle& app);

// The resource named by the call's `key` argument (a resource id), of type T; on failure the
// call is answered and nothing is returned.
template <class T>
std::shared_ptr<T> take_resource(PluginCall& call, std::string_view key, std::string_view wanted) {
  auto rid = take<std::uint64_t>(call, key);
  if (!rid) return nullptr;
  auto found = resource_table(call.app).get<T>(static_cast<ResourceId>(*rid), wanted);
  if (!found) {
    call.call.responder.reject(found.error());
    return nullptr;
  }
  return *found;
}

// "plugin:resources|close" {rid}.
Plugin make_resources_plugin();

}  // namespace rorer_edazuri::host
