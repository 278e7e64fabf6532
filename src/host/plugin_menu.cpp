/*
 * Keeps menus as trees of shared entries and lets pages build, change, query and pop them up.
 * Entries are registered in the resource table, and pages name them as [rid, kind]; a reference is
 * accepted only if both parts match. build_entry turns page options into a tree, the command
 * factories handle repeated argument reading, and popup flattens the tree into the lines the
 * application shows. Each entry guards its changeable fields with its own mutex, and walks over
 * the tree use copies of the child lists instead of holding locks.
 */
#include "host/plugin_menu.h"

#include <fmt/format.h>

#include <atomic>
#include <functional>

#include "host/app_handle.h"
#include "host/plugin_call.h"
#include "host/plugin_image.h"

namespace rorer_edazuri::host {

using base::Json;
using Kind = MenuEntry::Kind;

// ---- the entry ----

std::string MenuEntry::text() const {
  // The getters copy under the lock, so a result stays valid after a later change. Two getter
  // calls in a row are not one snapshot: a setter may run between them.
  std::lock_guard<std::mutex> lock(mutex_);
  return text_;
}
void MenuEntry::set_text(std::string text) {
  std::lock_guard<std::mutex> lock(mutex_);
  text_ = std::move(text);
}
bool MenuEntry::enabled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return enabled_;
}
void MenuEntry::set_enabled(bool enabled) {
  std::lock_guard<std::mutex> lock(mutex_);
  enabled_ = enabled;
}
bool MenuEntry::checked() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return checked_;
}
void MenuEntry::set_checked(bool checked) {
  std::lock_guard<std::mutex> lock(mutex_);
  checked_ = checked;
}
std::optional<std::string> MenuEntry::accelerator() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return accelerator_;
}
void MenuEntry::set_accelerator(std::optional<std::string> accelerator) {
  std::lock_guard<std::mutex> lock(mutex_);
  accelerator_ = std::move(accelerator);
}
std::optional<RgbaImage> MenuEntry::icon() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return icon_;
}
void MenuEntry::set_icon(std::optional<RgbaImage> icon) {
  std::lock_guard<std::mutex> lock(mutex_);
  icon_ = std::move(icon);
}

std::vector<std::shared_ptr<MenuEntry>> MenuEntry::children() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Copies the shared pointers, so a caller can walk the list without the lock and the entries
  // stay alive even if they are removed meanwhile.
  return children_;
}

// All entries are checked before the first is placed, so a refused call leaves the list unchanged.
base::Status MenuEntry::insert(std::size_t position, std::vector<std::shared_ptr<MenuEntry>> entries) {
  if (!has_children()) return base::err("Only menus and submenus hold items.");
  for (const auto& entry : entries) {
    if (entry->entry_kind() == Kind::menu) return base::err("A menu cannot be placed inside another; use a submenu.");
    // Placing an entry inside itself or its own descendants would make the menu endless.
    std::function<bool(const MenuEntry&)> holds_this = [&](const MenuEntry& candidate) {
      // Compares addresses, not ids, as two entries may carry the same id. If File holds Recent,
      // inserting File into Recent finds Recent among File's children and is refused.
      if (&candidate == this) return true;
      for (const auto& child : candidate.children()) {
        if (holds_this(*child)) return true;
      }
      return false;
    };
    if (holds_this(*entry)) {
      return base::err("A submenu cannot be placed inside itself.");
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Checked under the same lock as the insertion, so the size cannot change in between. In a menu
  // of 3 items, positions 0 to 3 are valid, 3 meaning the end, and 4 is refused.
  if (position > children_.size()) {
    return base::err(fmt::format("The position {} is past the end of a menu of {} items.", position, children_.size()));
  }
  children_.insert(children_.begin() + static_cast<std::ptrdiff_t>(position), entries.begin(), entries.end());
  return {};
}

// Matches the object itself, not its id, and looks only at direct children. If the entry was
// placed twice, the first placement goes.
bool MenuEntry::remove(const MenuEntry& entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = children_.begin(); it != children_.end(); ++it) {
    if (it->get() == &entry) {
      children_.erase(it);
      return true;
    }
  }
  return false;
}

std::shared_ptr<MenuEntry> MenuEntry::remove_at(std::size_t position) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The position must name an existing item, unlike in insert: with 3 items, 3 gives null here.
  if (position >= children_.size()) return nullptr;
  // The pointer is copied before the erase, so the caller receives a live entry.
  auto entry = children_[position];
  children_.erase(children_.begin() + static_cast<std::ptrdiff_t>(position));
  return entry;
}

// Searches depth first and in order: a child's own id is compared before its descendants, and the
// first match wins. The entry it is called on is not compared.
std::shared_ptr<MenuEntry> MenuEntry::find(const std::string& id) const {
  for (const auto& child : children()) {
    if (child->id() == id) return child;
    if (child->has_children()) {
      if (auto found = child->find(id)) return found;
    }
  }
  return nullptr;
}

// Lists each submenu's own line followed by its items, so the nesting is lost. The default Edit
// menu becomes Edit, Undo, Redo, Cut, Copy, Paste, SelectAll, with its separator dropped. Only id,
// caption and enabled state are carried over; check marks, icons and accelerators are not.
std::vector<TrayMenuItem> MenuEntry::flatten() const {
  std::vector<TrayMenuItem> items;
  for (const auto& child : children()) {
    if (child->entry_kind() == Kind::predefined && child->text().empty()) continue;  // a separator
    items.push_back(TrayMenuItem{child->id(), child->text(), child->enabled()});
    if (child->has_children()) {
      auto nested = child->flatten();
      items.insert(items.end(), nested.begin(), nested.end());
    }
  }
  return items;
}

// Pages receive these names in references and send them back, and menu_entry_from_ref compares
// them literally. Changing one changes what pages must send.
std::string menu_kind_name(Kind kind) {
  switch (kind) {
    case Kind::menu: return "Menu";
    case Kind::submenu: return "Submenu";
    case Kind::item: return "MenuItem";
    case Kind::check: return "Check";
    case Kind::icon: return "Icon";
    case Kind::predefined: return "Predefined";
  }
  return "MenuItem";
}

std::optional<Kind> menu_kind_from_name(std::string_view name) {
  // Tries every kind against menu_kind_name, so the spelling lives in one place. A new kind must
  // be added to this list too, or its name is not recognised. Case matters: "menu" gives nothing.
  for (auto kind : {Kind::menu, Kind::submenu, Kind::item, Kind::check, Kind::icon, Kind::predefined}) {
    if (menu_kind_name(kind) == name) return kind;
  }
  return std::nullopt;
}

base::Result<std::shared_ptr<MenuEntry>> menu_entry_from_ref(ResourceTable& table, const Json& ref) {
  // The shape is tested in full before the elements are read; the size test also keeps ref[1]
  // within the list.
  if (!ref.is_array() || ref.size() != 2 || !ref[0].is_number_unsigned() || !ref[1].is_string()) {
    return base::err("A menu entry is referred to as [rid, kind].");
  }
  auto entry = table.get<MenuEntry>(static_cast<ResourceId>(ref[0].get<std::uint64_t>()), "menu entry");
  if (!entry) return entry;
  // The kind must agree with the entry itself, so a page that mixes up two ids gets an error
  // instead of changing the wrong entry.
  if (menu_kind_name((*entry)->entry_kind()) != ref[1].get<std::string>()) {
    return base::err(fmt::format("The resource {} is a {}, not a {}.", ref[0].get<std::uint64_t>(),
                                 menu_kind_name((*entry)->entry_kind()), ref[1].get<std::string>()));
  }
  return entry;
}

namespace {

// The counterpart of menu_entry_from_ref. It needs `rid`, which build_entry sets once the entry is
// in the table.
Json ref_of(const MenuEntry& entry) { return Json::array({entry.rid, menu_kind_name(entry.entry_kind())}); }

// Builds an entry (and its inline children) from page options and registers each in the table.
base::Result<std::shared_ptr<MenuEntry>> build_entry(PluginCall& call, Kind kind, const Json& options) {
  // One counter serves all calls, and it is atomic so that concurrent calls get different numbers.
  // Entries without a string id become "menu-entry-1", "menu-entry-2" and so on.
  static std::atomic<std::uint64_t> next_id{1};
  if (!options.is_object()) return base::err("The menu options must be an object.");
  auto& table = resource_table(call.app);
  std::string id = options.contains("id") && options["id"].is_string() ? options["id"].get<std::string>()
                                                                       : fmt::format("menu-entry-{}", next_id++);
  auto entry = std::make_shared<MenuEntry>(kind, id);
  // popup sends the chosen item's event to this webview.
  entry->owner_webview = call.call.caller.webview_label;
  if (kind == Kind::predefined) {
    // A predefined item is named by its action; "Separator" shows as a line and has no caption.
    auto item = options.value("item", Json("Separator"));
    // The action comes as a string such as "Copy", or as an object whose first key is the name. A
    // missing item was already read as "Separator".
    std::string name = item.is_string() ? item.get<std::string>() : item.is_object() && !item.empty() ? item.begin().key() : "";
    if (name.empty()) return base::err("A predefined menu item needs the name of its action.");
    // The caption falls back to the action's name. A separator's caption is emptied even if the
    // page sent a text, since flatten recognises separators by it.
    entry->set_text(name == "Separator" ? "" : options.value("text", name));
  } else if (auto text = options.find("text"); text != options.end() && text->is_string()) {
    entry->set_text(text->get<std::string>());
  }
  // Options of the wrong type are passed over here and keep the entry's default, whereas an icon
  // id that cannot be resolved fails the whole build.
  if (auto enabled = options.find("enabled"); enabled != options.end() && enabled->is_boolean()) entry->set_enabled(*enabled);
  if (auto checked = options.find("checked"); checked != options.end() && checked->is_boolean()) entry->set_checked(*checked);
  if (auto accel = options.find("accelerator"); accel != options.end() && accel->is_string()) entry->set_accelerator(*accel);
  if (auto icon = options.find("icon"); icon != options.end() && icon->is_number_unsigned()) {
    auto image = table.get<ImageResource>(static_cast<ResourceId>(icon->get<std::uint64_t>()), "image");
    if (!image) return std::move(image).take_error();
    // The pixels are copied into the entry, so it no longer depends on the image resource.
    entry->set_icon((*image)->image);
  }
  if (auto items = options.find("items"); items != options.end() && items->is_array()) {
    std::vector<std::shared_ptr<MenuEntry>> children;
    for (const auto& item : *items) {
      // An array refers to an entry that already exists, which is placed as it is; an object
      // describes a new one to build.
      if (item.is_array()) {
        auto child = menu_entry_from_ref(table, item);
        if (!child) return child;
        children.push_back(*child);
        continue;
      }
      if (!item.is_object()) return base::err("A menu item must be [rid, kind] or an object of options.");
      // The keys present decide the kind, in this order. {text, checked, icon} becomes a check
      // entry, though its icon is still read and stored.
      Kind child_kind = item.contains("items")     ? Kind::submenu
                        : item.contains("item")    ? Kind::predefined
                        : item.contains("checked") ? Kind::check
                        : item.contains("icon")    ? Kind::icon
                                                   : Kind::item;
      // Nested items recurse with the same call, so each inline child gets its own table id and
      // the same owner webview.
      auto child = build_entry(call, child_kind, item);
      if (!child) return child;
      children.push_back(*child);
    }
    // insert() also rejects kinds that hold no children. A plain item given "items" therefore
    // fails here, even if the list is empty.
    if (auto status = entry->insert(0, std::move(children)); !status) return std::move(status).take_error();
  }
  // Registered last, so an entry whose options were refused never receives an id.
  entry->rid = table.add(entry);
  return entry;
}

// Null means the call has already been answered, so callers must return without answering again.
// Reading the kind only after the rid succeeded keeps it to one error.
std::shared_ptr<MenuEntry> take_entry(PluginCall& call) {
  auto rid = take<std::uint64_t>(call, "rid");
  auto kind = rid ? take<std::string>(call, "kind") : std::nullopt;
  if (!kind) return nullptr;
  auto entry = menu_entry_from_ref(resource_table(call.app), Json::array({*rid, *kind}));
  if (!entry) {
    call.call.responder.reject(entry.error());
    return nullptr;
  }
  return *entry;
}

std::optional<std::vector<std::shared_ptr<MenuEntry>>> take_refs(PluginCall& call, std::string_view key) {
  auto refs = take_value(call, key);
  if (!refs) return std::nullopt;
  // One reference alone is accepted as well as a list of them.
  Json list = refs->is_array() && !refs->empty() && refs->at(0).is_array() ? *refs : Json::array({*refs});
  // The loop runs over a list of references in either case: a lone [7, "Check"] has been wrapped
  // as [[7, "Check"]]. Every reference is resolved before any is returned, so one bad reference
  // means the caller changes nothing.
  std::vector<std::shared_ptr<MenuEntry>> entries;
  for (const auto& ref : list) {
    auto entry = menu_entry_from_ref(resource_table(call.app), ref);
    if (!entry) {
      call.call.responder.reject(entry.error());
      return std::nullopt;
    }
    entries.push_back(*entry);
  }
  return entries;
}

// One body for append, prepend and insert. `positioned` overrides `at_end` and makes the page's
// "position" required.
PluginCommand add_items(bool at_end, bool positioned) {
  return [at_end, positioned](PluginCall& call) {
    auto menu = take_entry(call);
    if (!menu) return;
    auto items = take_refs(call, "items");
    if (!items) return;
    // Appending to a menu of 3 items inserts at 3, the end position insert() accepts. Several
    // items keep their order even when prepended: A and B put before C give A, B, C.
    std::size_t position = at_end ? menu->children().size() : 0;
    if (positioned) {
      auto given = take<std::uint64_t>(call, "position");
      if (!given) return;
      position = static_cast<std::size_t>(*given);
    }
    answer_status(call, menu->insert(position, std::move(*items)));
  };
}

// Wraps a function from entry to JSON as a command. It is called only once the reference has been
// resolved, so it needs no error path.
template <class Read>
PluginCommand read_property(Read read) {
  return [read](PluginCall& call) {
    if (auto entry = take_entry(call)) call.call.responder.resolve(read(*entry));
  };
}

// The write happens only after both the entry and the value were read, so a failed call leaves the
// entry as it was. T must be named by the caller because it appears in no parameter.
template <class T, class Write>
PluginCommand write_property(std::string key, Write write) {
  return [key, write](PluginCall& call) {
    auto entry = take_entry(call);
    if (!entry) return;
    auto value = take<T>(call, key);
    if (!value) return;
    write(*entry, std::move(*value));
    call.call.responder.resolve(nullptr);
  };
}

}  // namespace

Plugin make_menu_plugin() {
  Plugin plugin;
  plugin.name = "menu";
  // Entries and icons both live in the resource table, so it has to exist before the first
  // command.
  plugin.setup = ensure_resource_table;
  auto& c = plugin.commands;
  c["new"] = [](PluginCall& call) {
    auto kind_name = take<std::string>(call, "kind");
    if (!kind_name) return;
    auto kind = menu_kind_from_name(*kind_name);
    if (!kind) {
      return (void)call.call.responder.reject(invalid_args(call.call.name, "kind", invalid_value(Json(*kind_name), "a menu kind")));
    }
    auto options = take_optional<Json>(call, "options");
    if (!options) return;
    // Missing options count as an empty object, so a kind alone is enough: "Menu" gives an empty
    // menu and "Predefined" a separator.
    auto entry = build_entry(call, *kind, options->value_or(Json::object()));
    if (!entry) return (void)call.call.responder.reject(entry.error());
    // Answers [rid, id], not the [rid, kind] form that refers to an entry; the page already knows
    // the kind it asked for.
    call.call.responder.resolve(Json::array({(*entry)->rid, (*entry)->id()}));
  };
  c["create_default"] = [](PluginCall& call) {
    auto predefined = [](const char* name) { return Json{{"item", name}}; };
    Json options{{"items",
                  {{{"text", "File"}, {"items", {predefined("CloseWindow"), predefined("Quit")}}},
                   {{"text", "Edit"},
                    {"items", {predefined("Undo"), predefined("Redo"), predefined("Separator"), predefined("Cut"),
                               predefined("Copy"), predefined("Paste"), predefined("SelectAll")}}},
                   {{"text", "Window"}, {"items", {predefined("Minimize"), predefined("Maximize")}}}}}};
    // The default menu takes the same route as page options: "items" makes File, Edit and Window
    // submenus, and "item" makes their contents predefined entries captioned with the action's
    // name.
    auto entry = build_entry(call, Kind::menu, options);
    if (!entry) return (void)call.call.responder.reject(entry.error());
    call.call.responder.resolve(Json::array({(*entry)->rid, (*entry)->id()}));
  };
  c["append"] = add_items(true, false);
  c["prepend"] = add_items(false, false);
  c["insert"] = add_items(false, true);
  c["remove"] = [](PluginCall& call) {
    auto menu = take_entry(call);
    if (!menu) return;
    auto items = take_refs(call, "item");
    if (!items) return;
    for (const auto& item : *items) {
      // An entry nested in a submenu is not found from the outer menu; the page must name that
      // submenu as the menu.
      if (!menu->remove(*item)) return (void)call.call.responder.reject("That item is not in this menu.");
    }
    call.call.responder.resolve(nullptr);
  };
  c["remove_at"] = [](PluginCall& call) {
    auto menu = take_entry(call);
    if (!menu) return;
    auto position = take<std::uint64_t>(call, "position");
    if (!position) return;
    auto removed = menu->remove_at(static_cast<std::size_t>(*position));
    // The removed entry is answered as a reference, so the page can place it elsewhere; a position
    // past the last item gives null.
    call.call.responder.resolve(removed ? ref_of(*removed) : Json(nullptr));
  };
  c["items"] = read_property([](MenuEntry& menu) {
    Json list = Json::array();
    for (const auto& child : menu.children()) list.push_back(ref_of(*child));
    return list;
  });
  c["get"] = [](PluginCall& call) {
    auto menu = take_entry(call);
    if (!menu) return;
    auto id = take<std::string>(call, "id");
    if (!id) return;
    auto found = menu->find(*id);
    call.call.responder.resolve(found ? ref_of(*found) : Json(nullptr));
  };
  c["text"] = read_property([](MenuEntry& e) { return Json(e.text()); });
  c["is_enabled"] = read_property([](MenuEntry& e) { return Json(e.enabled()); });
  c["is_checked"] = read_property([](MenuEntry& e) { return Json(e.checked()); });
  c["set_text"] = write_property<std::string>("text", [](MenuEntry& e, std::string v) { e.set_text(std::move(v)); });
  c["set_enabled"] = write_property<bool>("enabled", [](MenuEntry& e, bool v) { e.set_enabled(v); });
  c["set_checked"] = write_property<bool>("checked", [](MenuEntry& e, bool v) { e.set_checked(v); });
  c["set_accelerator"] = [](PluginCall& call) {
    auto entry = take_entry(call);
    if (!entry) return;
    auto accelerator = take_optional<std::string>(call, "accelerator");
    if (!accelerator) return;
    // Not built with write_property, since a missing or null accelerator is valid here and clears
    // the stored one.
    entry->set_accelerator(*accelerator);
    call.call.responder.resolve(nullptr);
  };
  c["set_icon"] = [](PluginCall& call) {
    auto entry = take_entry(call);
    if (!entry) return;
    auto icon = take_optional<std::uint64_t>(call, "icon");
    if (!icon) return;
    // The outer optional was checked above, so an empty inner one means the page sent no icon or
    // null, which removes the current icon.
    if (!*icon) return (void)(entry->set_icon(std::nullopt), call.call.responder.resolve(nullptr));
    auto image = resource_table(call.app).get<ImageResource>(static_cast<ResourceId>(**icon), "image");
    if (!image) return (void)call.call.responder.reject(image.error());
    entry->set_icon((*image)->image);
    call.call.responder.resolve(nullptr);
  };
  c["popup"] = [](PluginCall& call) {
    auto menu = take_entry(call);
    if (!menu) return;
    auto window = take_optional<std::string>(call, "window");
    auto at = window ? take_optional<Json>(call, "at") : std::nullopt;
    // Covers both reads: `at` is also empty when reading the window failed, and either way the
    // error has been answered.
    if (!at) return;
    std::optional<LogicalPosition> position;
    // A position without numeric x and y is passed over, and the menu is requested without one.
    if (*at && (*at)->is_object() && (*at)->contains("x") && (*at)->contains("y") && (**at)["x"].is_number() &&
        (**at)["y"].is_number()) {
      position = LogicalPosition{(**at)["x"].get<double>(), (**at)["y"].get<double>()};
    }
    // The choice is reported to the webview that created the menu, which may differ from the one
    // that opened it. The callback keeps its own copy of the label.
    auto owner = menu->owner_webview;
    // The lines are taken from the tree now, so later changes to the entries do not alter this
    // request. Without a window argument, the caller's own window is used.
    answer_status(call, call.app.popup_menu(window->value_or(call.call.caller.window_label), menu->flatten(), position,
                                            [&app = call.app, owner](const std::string& id) {
                                              app.emit_to(owner, kMenuEvent, Json(id));
                                            }));
  };
  // Menu bars: our windows are frameless and the desktop has no global menu bar to fill.
  for (const char* name : {"set_as_app_menu", "set_as_window_menu"}) {
    c[name] = [](PluginCall& call) { call.call.responder.reject("Menu bars are not shown on this platform."); };
  }
  // macOS's own Help and Window menus: nothing to do elsewhere, as on every other platform.
  for (const char* name : {"set_as_help_menu_for_nsapp", "set_as_windows_menu_for_nsapp"}) {
    c[name] = [](PluginCall& call) {
      // The reference is still resolved, so a wrong one is answered with an error though nothing
      // else is done.
      if (take_entry(call)) call.call.responder.resolve(nullptr);
    };
  }
  // Must stay below the last registration: a command added after it would be absent from the
  // manifest and the default set.
  for (const auto& [name, command] : plugin.commands) plugin.manifest.commands.push_back(name);
  plugin.manifest.default_set = plugin.manifest.commands;
  return plugin;
}

}  // namespace rorer_edazuri::host
