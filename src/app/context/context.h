#pragma once
// The application context: the one record the host builds the application from. It is made once
// per process on the context thread, before anything else of the application exists, and stays
// mutable only until the application is built (the start-up widens its policy and may give the
// main window extra browser switches).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/context/app_config.h"
#include "app/context/asset_server.h"
#include "app/context/asset_table.h"
#include "app/context/window_icon.h"
#include "host/acl.h"
#include "host/app.h"

namespace rorer_edazuri::context {

// The host's page-side interfaces installed into the application's webviews, core first, then
// the plugins' in this order; each plugin adds itself to the global host object under its
// camelCase name. Whether a page may call a command is the permission table's decision.
inline constexpr std::string_view kGlobalApiScripts[] = {
    "core",         "autostart", "clipboard-manager", "deep-link", "dialog",
    "notification", "opener",    "process",           "updater",   "window-state"};

struct AppContext {
  AppConfig config;
  PackageInfo package;
  std::optional<WindowIcon> default_window_icon;
  const AssetTable* assets = nullptr;
  // The grants of the main webview's framework commands.
  host::AclTable permissions;
  // The texts of the scripts named above, in that order (only "core" without the global API).
  std::vector<std::string> global_api_scripts;
  // The configuration exactly as compiled in.
  std::string_view config_text;

  // The policy text pages are served with, or nothing when none is configured.
  std::optional<std::string> served_policy() const;
};

// Builds the context from the compiled configuration and the given assets. The configuration and
// version are constants of the build: failing to read them is a fault of the build and throws
// (the context thread turns that into the start-up failure).
AppContext build_context(const AssetTable& assets);
AppContext build_context();  // with the embedded assets

// The serving function for the app origin under the context's current policy.
host::AssetHandler make_asset_handler(const AppContext& context);

// Hands the context to the application builder: identity, the configured main window with its
// webview on the entry page, the serving of the app origin and the permission table. Call it
// after the start-up edits (policy widening, browser switches): the policy is taken as it is now.
void configure_builder(const AppContext& context, host::Builder& builder);

}  // namespace rorer_edazuri::context
