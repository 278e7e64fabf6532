#pragma once
// Menus for pages ("plugin:menu|<command>"): menus, submenus and items built by pages, kept in the
// resource table and shown as context menus or tray menus. Each entry is referred to as
// [rid, kind], kind one of "Menu", "Submenu", "MenuItem", "Check", "Icon", "Predefined".
// Choosing an item emits "menu://event" with its id to the webview that made the menu.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "host/plugin.h"
#include "host/resources.h"
#include "host/services.h"

namespace rorer_edazuri::host {

inline constexpr std::string_view kMenuEvent = "menu://event";

class MenuEntry final : public Resource {
 public:
  enum class Kind { menu, submenu, item, check, icon, predefined };
  MenuEntry(Kind kind, std::string id) : kind_(kind), id_(std::move(id)) {}
  std::string kind() const override { return "menu entry"; }

  Kind entry_kind() const { return kind_; }
  const std::string& id() const { return id_; }
  ResourceId rid = 0;
  std::string owner_webview;  // where choices are announced

  // Properties, read and written under the entry's lock.
  std::string text() const;
  void set_text(std::string text);
  bool enabled() const;
  void set_enabled(bool enabled);
  bool checked() const;
  void set_checked(bool checked);
  std::optional<std::string> accelerator() const;
  void set_accelerator(std::optional<std::string> accelerator);
  std::optional<RgbaImage> icon() const;
  void set_icon(std::optional<RgbaImage> icon);

  // Children of menus and submenus.
  bool has_children() const { return kind_ == Kind::menu || kind_ == Kind::submenu; }
  std::vector<std::shared_ptr<MenuEntry>> children() const;
  base::Status insert(std::size_t position, std::vector<std::shared_ptr<MenuEntry>> entries);
  bool remove(const MenuEntry& entry);
  std::shared_ptr<MenuEntry> remove_at(std::size_t position);
  // Depth-first search of this entry's descendants by id.
  std::shared_ptr<MenuEntry> find(const std::string& id) const;

  // The flat list a tray or a context menu shows: submenus' items follow their caption, disabled
  // captions and separators stay where they are.
  std::vector<TrayMenuItem> flatten() const;

 private:
  const Kind kind_;
  const std::string id_;
  mutable std::mutex mutex_;
  std::string text_;
  bool enabled_ = true;
  bool checked_ = false;
  std::optional<std::string> accelerator_;
  std::optional<RgbaImage> icon_;
  std::vector<std::shared_ptr<MenuEntry>> children_;
};

std::string menu_kind_name(MenuEntry::Kind kind);
std::optional<MenuEntry::Kind> menu_kind_from_name(std::string_view name);

// A [rid, kind] reference from a page; answers nothing, returns the entry or an error sentence.
base::Result<std::shared_ptr<MenuEntry>> menu_entry_from_ref(ResourceTable& table, const base::Json& ref);

Plugin make_menu_plugin();

}  // namespace rorer_edazuri::host
