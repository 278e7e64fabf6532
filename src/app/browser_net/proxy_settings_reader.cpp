#include "app/browser_net/proxy_settings_reader.h"

#include "base/text.h"
#include "platform/file_facts.h"

namespace rorer_edazuri::browser_proxy {

namespace {

using platform::RegistryKeyValues;
using platform::RegistryType;
using platform::RegistryValue;

// The automatic configuration's two settings live in the same key: the script URL, and a number
// that switches detection on when it is not zero.
constexpr std::string_view kAutoConfigUrlValue = "AutoConfigURL";
constexpr std::string_view kAutoDetectValue = "AutoDetect";

// A string value's text. The strings of a multi-string value are joined with line breaks.
std::optional<std::string> string_value(const RegistryValue* value) {
  if (!value) return std::nullopt;
  if (value->is_text()) return value->text;
  if (value->type != RegistryType::multi_string) return std::nullopt;
  std::string joined;
  for (const auto& each : value->strings) {
    if (!joined.empty()) joined += '\n';
    joined += each;
  }
  return joined;
}

bool is_dword(const RegistryValue* value) {
  return value && (value->type == RegistryType::dword || value->type == RegistryType::dword_big_endian);
}

// The rules the standard system reading gives: the environment (upper case first, even when
// empty), then the key's fixed proxy and exceptions where the environment left an input empty.
ProxyRuleSet::Inputs standard_rules(const ProxyEnvironment& env, const RegistryKeyValues* key) {
  ProxyRuleSet::Inputs inputs;
  if (env.is_set("REQUEST_METHOD")) {
    // A CGI environment: its HTTP_PROXY may be a request header a client sent, never a setting.
    inputs.cgi = true;
    return inputs;
  }
  inputs.all = env.standard_value("ALL_PROXY", "all_proxy");
  inputs.http = env.standard_value("HTTP_PROXY", "http_proxy");
  inputs.https = env.standard_value("HTTPS_PROXY", "https_proxy");
  inputs.no_proxy = env.standard_value("NO_PROXY", "no_proxy");
  if (!key) return inputs;
  const RegistryValue* enable = key->find("ProxyEnable");
  bool enabled = enable && ((enable->type == RegistryType::dword && enable->number != 0) ||
                            (enable->type == RegistryType::qword && enable->number >= 1 && enable->number <= 0xffffffffu));
  if (!enabled) return inputs;
  if (auto server = string_value(key->find("ProxyServer"))) {
    if (inputs.http.empty()) inputs.http = *server;
    if (inputs.https.empty()) inputs.https = *server;
  }
  if (inputs.no_proxy.empty()) {
    inputs.no_proxy = no_proxy_from_override(string_value(key->find("ProxyOverride")).value_or(std::string()));
  }
  return inputs;
}

// The one rule set: per-scheme entries of the key with the environment before them, or else the
// standard rules.
ProxyRuleSet::Inputs registry_rules(const ProxyEnvironment& env, const RegistryKeyValues* key) {
  if (!key) return standard_rules(env, key);
  const RegistryValue* enable = key->find("ProxyEnable");
  if (!is_dword(enable) || enable->number == 0) return standard_rules(env, key);
  auto server = string_value(key->find("ProxyServer"));
  if (!server || server->find('=') == std::string::npos) return standard_rules(env, key);
  ProxyRuleSet::Inputs inputs;
  inputs.all = env.proxy_env_var("ALL_PROXY", "all_proxy").value_or(std::string());
  inputs.http = env.proxy_env_var("HTTP_PROXY", "http_proxy").value_or(proxy_server_entry(*server, "http"));
  inputs.https = env.proxy_env_var("HTTPS_PROXY", "https_proxy").value_or(proxy_server_entry(*server, "https"));
  inputs.no_proxy = env.proxy_env_var("NO_PROXY", "no_proxy")
                        .value_or(no_proxy_from_override(string_value(key->find("ProxyOverride")).value_or(std::string())));
  return inputs;
}

std::optional<AutomaticProxySettings> automatic_settings(const ProxyEnvironment& env, const RegistryKeyValues* key) {
  if (!key) return std::nullopt;
  const RegistryValue* detect = key->find(kAutoDetectValue);
  bool auto_detect = is_dword(detect) && detect->number != 0;
  const RegistryValue* url = key->find(kAutoConfigUrlValue);
  // An empty URL still counts as given; only a value that is not text counts as none.
  std::optional<std::string> auto_config_url = url && url->is_text() ? std::optional(url->text) : std::nullopt;
  if (!auto_detect && !auto_config_url) return std::nullopt;
  AutomaticProxySettings automatic;
  automatic.environment_rules = ProxyRuleSet({
      .all = env.proxy_env_var("ALL_PROXY", "all_proxy").value_or(std::string()),
      .http = env.proxy_env_var("HTTP_PROXY", "http_proxy").value_or(std::string()),
      .https = env.proxy_env_var("HTTPS_PROXY", "https_proxy").value_or(std::string()),
  });
  automatic.pac_rules = ProxyRuleSet({
      .all = std::string(kPacPlaceholder),
      .no_proxy = env.proxy_env_var("NO_PROXY", "no_proxy").value_or(std::string()),
  });
  automatic.auto_config_url = std::move(auto_config_url);
  automatic.auto_detect = auto_detect;
  return automatic;
}

}  // namespace

std::string proxy_server_entry(std::string_view proxy_server, std::string_view scheme) {
  for (std::string_view piece : base::split(proxy_server, ';')) {
    auto equals = piece.find('=');
    if (equals == std::string_view::npos) continue;
    if (base::equals_ignore_ascii_case(base::trim(piece.substr(0, equals)), scheme)) {
      return std::string(base::trim(piece.substr(equals + 1)));
    }
  }
  return {};
}

std::string no_proxy_from_override(std::string_view proxy_override) {
  std::string joined;
  bool first = true;
  for (std::string_view piece : base::split(proxy_override, ';')) {
    if (!first) joined += ',';
    first = false;
    joined += base::trim(piece);
  }
  return base::replace_all(joined, "*.", "");
}

ProxySettingsSources user_proxy_settings_sources() {
  ProxySettingsSources sources;
  if (auto folder = platform::user_registry_folder()) sources.registry_folder = std::move(*folder);
  sources.environment = process_environment();
  return sources;
}

ProxySettingsReader::ProxySettingsReader(ProxySettingsSources sources) : sources_(std::move(sources)) {
  if (!sources_.environment) sources_.environment = process_environment();
  if (sources_.registry_folder) registry_ = platform::open_file_registry(*sources_.registry_folder);
}

std::optional<ProxySettingsReader::StoreIdentity> ProxySettingsReader::store_identity() const {
  auto facts = platform::file_facts(*sources_.registry_folder / platform::kRegistryFileName);
  if (!facts || facts->type != platform::FileFacts::Type::regular) return std::nullopt;
  return StoreIdentity{facts->device, facts->inode, facts->mtime_ms, facts->size};
}

std::optional<RegistryKeyValues> ProxySettingsReader::internet_settings() {
  if (!registry_) return std::nullopt;
  auto before = store_identity();
  // No store file (or one that cannot be looked at): no key to open.
  if (!before) return std::nullopt;
  {
    std::lock_guard lock(mutex_);
    if (cached_identity_ == before) return cached_values_;
  }
  // A store that cannot be read counts as a key that cannot be opened.
  auto read = registry_->key_values(platform::RegistryHive::current_user, kInternetSettingsKey);
  std::optional<RegistryKeyValues> values = read ? std::move(*read) : std::nullopt;
  // Kept only when the file did not change while it was read.
  if (store_identity() == before) {
    std::lock_guard lock(mutex_);
    cached_identity_ = before;
    cached_values_ = values;
  }
  return values;
}

SystemProxyConfig ProxySettingsReader::read() {
  ProxyEnvironment env(sources_.environment);
  auto key = internet_settings();
  const RegistryKeyValues* values = key ? &*key : nullptr;
  SystemProxyConfig config;
  config.automatic = automatic_settings(env, values);
  config.rule_sets.emplace_back(registry_rules(env, values));
  return config;
}

SystemProxyConfig read_system_proxy_config() { return ProxySettingsReader(user_proxy_settings_sources()).read(); }

SettingsSource user_settings_source() {
  auto reader = std::make_shared<ProxySettingsReader>(user_proxy_settings_sources());
  return [reader] { return reader->read(); };
}

}  // namespace rorer_edazuri::browser_proxy
