#pragma once
// The compiled-in application configuration (app_config.json beside this file, embedded verbatim)
// read into the settings the running shell uses: identity, the main window, the content security
// policy, the deep-link scheme and the updater's feed and key. The settings only building and
// packaging use stay in the text and are not read here.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/semver.h"

namespace rorer_edazuri::context {

struct WindowConfig {
  std::string label;
  std::string title;
  std::string url;  // the app page the window opens, relative to the app origin
  double width = 800;
  double height = 600;
  bool center = false;
  bool visible = true;
  bool resizable = true;
  bool decorations = true;
  // Extra switches for the window's web engine; set at start-up (GPU rendering), never configured.
  std::optional<std::string> additional_browser_args;
};

// The policy is one text, or (in configurations that write it so) a map of directive name to
// sources. Only the text form is ever widened at run time.
using DirectiveMap = std::vector<std::pair<std::string, std::string>>;
using ContentSecurityPolicy = std::variant<std::string, DirectiveMap>;

// The policy as the header text it stands for.
std::string policy_text(const ContentSecurityPolicy& policy);

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of a minisign public-key file
  std::string windows_install_mode;
};

struct AppConfig {
  std::string product_name;
  std::string identifier;
  std::string dev_url;
  bool with_global_api = false;
  std::vector<WindowConfig> windows;
  std::optional<ContentSecurityPolicy> csp;
  std::vector<std::string> deep_link_schemes;
  UpdaterConfig updater;
};

// Reads a configuration text; a missing or mistyped setting is an error naming it.
base::Result<AppConfig> parse_app_config(std::string_view text);

// The package this build is.
struct PackageInfo {
  std::string name;
  base::SemVer version;
  std::string description;
};

inline constexpr std::string_view kPackageName = "BRIX Bot";
inline constexpr std::string_view kPackageVersion = "2026.10.11-brix.2";
inline constexpr std::string_view kPackageDescription = "BRIX Bot Desktop App";

}  // namespace rorer_edazuri::context
