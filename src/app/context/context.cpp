#include "app/context/context.h"

#include <stdexcept>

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
  context.assets = &assets;
  for (std::string_view script : kGlobalApiScripts) {
    if (script != "core" && !context.config.with_global_api) break;
    context.global_api_scripts.emplace_back(script);
  }
  return context;
}

AppContext build_context() { return build_context(embedded_assets()); }

host::AssetHandler make_asset_handler(const AppContext& context) {
  auto server = std::make_shared<AssetServer>(*context.assets, context.served_policy());
  return [server](const host::AssetRequest& request) { return server->serve(request); };
}

}  // namespace rorer_edazuri::context
