/*
 * Assembles the application context from the compiled-in configuration, version, icon and scripts,
 * then passes it to the host's builder. build_context does the reading and throws when a required
 * constant is unusable. configure_builder translates the finished record into the host's own types
 * and creates the asset handler, which fixes the page policy at that moment.
 */
#include "app/context/context.h"

#include <stdexcept>

#include "app/context/permissions.h"
#include "base/text.h"
#include "host/plugin_scripts.h"

namespace rorer_edazuri::context {

std::optional<std::string> AppContext::served_policy() const {
  if (!config.csp) return std::nullopt;
  return policy_text(*config.csp);
}

AppContext build_context(const AssetTable& assets) {
  AppContext context;
  context.config_text = app_config_text();
  auto config = parse_app_config(context.config_text);
  if (!config) throw std::logic_error("The compiled application configuration is broken: " + config.error());
  context.config = std::move(*config);

  auto version = base::SemVer::parse(kPackageVersion);
  if (!version) throw std::logic_error("The built-in version is broken: " + version.error());
  context.package = PackageInfo{std::string(kPackageName), std::move(*version), std::string(kPackageDescription)};

  // A missing icon is no reason to stop: the window then has the desktop's default.
  context.default_window_icon = load_window_icon(kLargeIconSize);
  // Only the address is stored, so the table must outlive the context and any asset handler made
  // from it.
  context.assets = &assets;
  context.permissions = main_webview_permissions();
  for (std::string_view name : kGlobalApiScripts) {
    // Leaving the loop relies on "core" being first in the list: without the global API, the first
    // other name ends it with just "core" loaded.
    if (name != "core" && !context.config.with_global_api) break;
    auto script = host::global_api_script(name);
    if (!script) throw std::logic_error("The host has no global script for " + std::string(name));
    context.global_api_scripts.emplace_back(*script);
  }
  return context;
}

AppContext build_context() { return build_context(embedded_assets()); }

host::AssetHandler make_asset_handler(const AppContext& context) {
  // The handler owns the server through the shared pointer, so copies of the handler use the same
  // server and policy cache. The policy is computed here, and later changes to the context's
  // configuration do not reach it.
  auto server = std::make_shared<AssetServer>(*context.assets, context.served_policy());
  return [server](const host::AssetRequest& request) { return server->serve(request); };
}

void configure_builder(const AppContext& context, host::Builder& builder) {
  builder.identity(host::AppIdentity{context.package.name, context.config.identifier,
                                     context.package.version.to_string()});
  if (!context.config.windows.empty()) {
    // Only the first configured window becomes the main window; with an empty list the builder is
    // given none.
    const WindowConfig& configured = context.config.windows.front();
    host::WindowConfig window;
    window.label = configured.label;
    window.title = configured.title;
    window.size = host::LogicalSize{configured.width, configured.height};
    window.visible = configured.visible;
    window.resizable = configured.resizable;
    window.decorations = configured.decorations;
    window.center = configured.center;
    if (context.default_window_icon) window.icon = rgba_image_of(*context.default_window_icon);
    if (configured.additional_browser_args) {
      for (auto arg : base::split(*configured.additional_browser_args, ' ')) {
        // Repeated spaces yield empty pieces, which must not become switches: "--a  --b" gives two
        // arguments.
        if (!arg.empty()) window.browser_args.emplace_back(arg);
      }
    }
    host::WebviewConfig webview;
    webview.label = configured.label;
    // The page address is made to start with "/": "index.html" becomes "/index.html", and an empty
    // setting becomes "/".
    webview.url = configured.url.starts_with('/') ? configured.url : "/" + configured.url;
    builder.main_window(std::move(window), std::move(webview));
  }
  builder.asset_handler(make_asset_handler(context));
  builder.permissions(context.permissions);
  builder.global_scripts(context.global_api_scripts);
}

}  // namespace rorer_edazuri::context
