/*
 * Reads the desktop's proxy settings and the proxy environment variables and turns them into the
 * rule sets of a connection. Desktop settings first become InternetSettings, whose strings are
 * then taken apart again and merged with the environment, which goes first. ProxySettingsReader
 * keeps the last result together with the desktop settings and the variables it was built from,
 * and builds anew only when one of these differs. The kept result and the replaceable desktop
 * reader each have a mutex, held just long enough to copy or set a pointer.
 */
#include "app/browser_net/proxy/proxy_settings_reader.h"

#include <fmt/format.h>

#include "base/ip_address.h"
#include "base/text.h"

namespace rorer_edazuri::browser_proxy {

namespace {

using platform::DesktopProxy;
using platform::DesktopProxySettings;

// A user name, password or host as a URL carries it: every byte but letters, digits and "-._~"
// written as "%XX", so that nothing the user typed can end the value or the entry early.
std::string url_component(std::string_view text) {
  std::string out;
  // Unsigned, so that a byte above 127 formats as two hex digits and not as a negative number.
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
        c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// An IPv6 address gets brackets whether or not it came with them, so "::1" and "[::1]" both give
// "[::1]". Encoding it like a name would turn its colons into "%3A".
std::string url_host(std::string_view host) {
  host = base::trim(host);
  std::string_view bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  if (base::IpAddress::parse_ipv6(bare)) return fmt::format("[{}]", bare);
  return url_component(host);
}

std::string proxy_url(std::string_view scheme, const DesktopProxy& proxy) {
  // The placeholder stands in for the whole URL, whatever the scheme, so that the entry still
  // names a proxy and its requests do not go direct.
  if (!proxy.usable) return std::string(kUnusableProxy);
  std::string credentials;
  // The name and password are encoded before the ":" and "@" are added, so those two stay the only
  // separators: the password "p@s" becomes "p%40s".
  if (proxy.username) credentials = url_component(*proxy.username) + ":" + url_component(proxy.password.value_or("")) + "@";
  return fmt::format("{}://{}{}:{}", scheme, credentials, url_host(proxy.host), proxy.port);
}

std::string joined(const std::vector<std::string>& pieces, std::string_view separator) {
  std::string out;
  for (const auto& piece : pieces) {
    if (!out.empty()) out += separator;
    out += piece;
  }
  return out;
}

// The rules the standard system reading gives: the environment (upper case first, even when
// empty), then the settings' fixed proxy and exceptions where the environment left an input empty.
ProxyRuleSet::Inputs standard_rules(const ProxyEnvironment& env, const InternetSettings* settings) {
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
  if (!settings || !settings->proxy_enable) return inputs;
  // Each input is filled on its own, so an HTTP_PROXY from the environment can stand beside an
  // https proxy from the settings. The settings' value has no "=" here, since rule_set_inputs
  // handles the per-scheme form, and one value serves both schemes.
  if (inputs.http.empty()) inputs.http = settings->proxy_server;
  if (inputs.https.empty()) inputs.https = settings->proxy_server;
  if (inputs.no_proxy.empty()) inputs.no_proxy = no_proxy_from_override(settings->proxy_override);
  return inputs;
}

// The one rule set: per-scheme entries of the settings with the environment before them, or else
// the standard rules.
ProxyRuleSet::Inputs rule_set_inputs(const ProxyEnvironment& env, const InternetSettings* settings) {
  // An equals sign marks the per-scheme form, such as "http=a:80;https=b:81"; a value without one
  // is a single proxy.
  if (!settings || !settings->proxy_enable || settings->proxy_server.find('=') == std::string::npos) {
    return standard_rules(env, settings);
  }
  ProxyRuleSet::Inputs inputs;
  inputs.all = env.proxy_env_var("ALL_PROXY", "all_proxy").value_or(std::string());
  // The settings' entry counts only when the environment answers nothing. If neither names a proxy
  // the input stays empty, and ProxyRuleSet then falls back to the all-schemes value set above.
  inputs.http = env.proxy_env_var("HTTP_PROXY", "http_proxy").value_or(proxy_server_entry(settings->proxy_server, "http"));
  inputs.https = env.proxy_env_var("HTTPS_PROXY", "https_proxy").value_or(proxy_server_entry(settings->proxy_server, "https"));
  inputs.no_proxy = env.proxy_env_var("NO_PROXY", "no_proxy").value_or(no_proxy_from_override(settings->proxy_override));
  return inputs;
}

std::optional<AutomaticProxySettings> automatic_settings(const ProxyEnvironment& env, const InternetSettings* settings) {
  if (!settings || (!settings->auto_detect && !settings->auto_config_url)) return std::nullopt;
  AutomaticProxySettings automatic;
  // No exclusions are given here: a variable that names a proxy for the scheme turns the automatic
  // configuration off for every host, and the rule set applies NO_PROXY afterwards.
  automatic.environment_rules = ProxyRuleSet({
      .all = env.proxy_env_var("ALL_PROXY", "all_proxy").value_or(std::string()),
      .http = env.proxy_env_var("HTTP_PROXY", "http_proxy").value_or(std::string()),
      .https = env.proxy_env_var("HTTPS_PROXY", "https_proxy").value_or(std::string()),
  });
  // With the placeholder for all schemes, an exclusion is the only reason an http or https URL
  // gets no proxy from this set.
  automatic.pac_rules = ProxyRuleSet({
      .all = std::string(kPacPlaceholder),
      .no_proxy = env.proxy_env_var("NO_PROXY", "no_proxy").value_or(std::string()),
  });
  automatic.auto_config_url = settings->auto_config_url;
  automatic.auto_detect = settings->auto_detect;
  return automatic;
}

}  // namespace

InternetSettings internet_settings_from_desktop(const DesktopProxySettings& desktop) {
  InternetSettings settings;
  // Automatic mode returns before the manual fields are looked at. An empty script URL means
  // detection, so exactly one of the two is set.
  if (desktop.mode == DesktopProxySettings::Mode::automatic) {
    if (desktop.autoconfig_url.empty()) {
      settings.auto_detect = true;
    } else {
      settings.auto_config_url = desktop.autoconfig_url;
    }
    return settings;
  }
  if (desktop.mode != DesktopProxySettings::Mode::manual) return settings;
  std::string http;
  if (desktop.http) {
    http = proxy_url("http", *desktop.http);
  } else if (desktop.socks) {
    http = proxy_url("socks5", *desktop.socks);
  }
  // The scheme says how to talk to the proxy, not which URLs it carries, hence "http" for the
  // https entry too. Without an entry of its own, https takes what http got, which may be the
  // SOCKS proxy.
  const std::string https = desktop.https ? proxy_url("http", *desktop.https) : http;
  if (http.empty() && https.empty()) return settings;
  std::vector<std::string> entries;
  // Written in the per-scheme form, which sends rule_set_inputs down its per-scheme path.
  // url_component has encoded any ";" or "=" in the names and passwords, so the string splits
  // again where it was joined.
  if (!http.empty()) entries.push_back("http=" + http);
  if (!https.empty()) entries.push_back("https=" + https);
  settings.proxy_enable = true;
  settings.proxy_server = joined(entries, ";");
  settings.proxy_override = joined(desktop.ignore_hosts, ";");
  return settings;
}

std::string proxy_server_entry(std::string_view proxy_server, std::string_view scheme) {
  for (std::string_view piece : base::split(proxy_server, ';')) {
    // Only the first equals sign divides, so a value may contain others. The first entry for the
    // scheme wins; a scheme without an entry gives an empty string.
    auto equals = piece.find('=');
    if (equals == std::string_view::npos) continue;
    if (base::equals_ignore_ascii_case(base::trim(piece.substr(0, equals)), scheme)) {
      return std::string(base::trim(piece.substr(equals + 1)));
    }
  }
  return {};
}

// Turns "*.example.com; localhost" into "example.com,localhost". Dropping "*." loses nothing, as a
// plain name in the no-proxy list already covers its subdomains, while a lone "*" stays and
// excludes every named host.
std::string no_proxy_from_override(std::string_view proxy_override) {
  std::string list;
  bool first = true;
  for (std::string_view piece : base::split(proxy_override, ';')) {
    if (!first) list += ',';
    first = false;
    list += base::trim(piece);
  }
  // "**.." loses its inner "*." and is left as "*.": removing again until none is left.
  for (;;) {
    std::string next = base::replace_all(list, "*.", "");
    // Each removal shortens the list, so an equal size means that nothing was found, and the loop
    // must end.
    if (next.size() == list.size()) return list;
    list = std::move(next);
  }
}

SystemProxyConfig proxy_config_from(const std::optional<InternetSettings>& settings, const ProxyEnvironment& env) {
  const InternetSettings* values = settings ? &*settings : nullptr;
  SystemProxyConfig config;
  config.automatic = automatic_settings(env, values);
  config.rule_sets.emplace_back(rule_set_inputs(env, values));
  return config;
}

std::optional<platform::DesktopProxySettings> DesktopProxySettingsState::read() {
  std::shared_ptr<platform::DesktopProxySettingsReader> reader;
  {
    std::lock_guard lock(mutex_);
    // The copy keeps this reader alive if replace() swaps it meanwhile, and lets the read itself
    // run without the lock, so a slow one holds up nobody.
    reader = reader_;
  }
  return reader ? reader->read() : std::nullopt;
}

void DesktopProxySettingsState::replace(std::shared_ptr<platform::DesktopProxySettingsReader> reader) {
  std::lock_guard lock(mutex_);
  reader_ = std::move(reader);
}

ProxySettingsReader::ProxySettingsReader(ProxySettingsSources sources) : sources_(std::move(sources)) {
  if (!sources_.environment) sources_.environment = process_environment();
}

bool ProxySettingsReader::still_current(const Built& built,
                                        const std::optional<platform::DesktopProxySettings>& desktop) const {
  if (built.desktop != desktop) return false;
  // Only the variables the build asked for are compared. Which ones it asks for follows from the
  // desktop settings and the answers themselves, so with all of these equal a new build would ask
  // the same and end the same.
  for (const auto& [name, value] : built.environment) {
    if (sources_.environment(name) != value) return false;
  }
  return true;
}

SystemProxyConfig ProxySettingsReader::read() const {
  auto desktop = sources_.desktop ? sources_.desktop->read() : std::nullopt;
  std::shared_ptr<const Built> last;
  {
    std::lock_guard lock(mutex_);
    last = last_;
  }
  // Compared outside the lock: a long exception list takes a moment, and connections read side by side.
  if (last && still_current(*last, desktop)) return last->config;

  auto built = std::make_shared<Built>();
  std::optional<InternetSettings> settings;
  if (desktop) settings = internet_settings_from_desktop(*desktop);
  // Notes each variable with its answer, unset ones included, so that setting one later is noticed
  // too. It refers to locals of this call and must not outlive it.
  EnvironmentReader recording = [&](const std::string& name) {
    auto value = sources_.environment(name);
    built->environment.emplace_back(name, value);
    return value;
  };
  built->config = proxy_config_from(settings, ProxyEnvironment(recording));
  built->desktop = std::move(desktop);
  std::lock_guard lock(mutex_);
  // Complete before it is published and not changed afterwards, so others may read it unlocked.
  // Two threads may build at once; the later one is kept, and each returns its own result.
  last_ = built;
  return built->config;
}

// Its reader lives for this one call, so every call reads and builds afresh.
SystemProxyConfig read_system_proxy_config() {
  return ProxySettingsReader({platform::user_desktop_proxy_settings(), process_environment()}).read();
}

SettingsSource user_settings_source(std::shared_ptr<platform::DesktopProxySettingsReader> desktop) {
  // The returned function owns the reader, and its copies share it along with the kept result.
  auto reader = std::make_shared<const ProxySettingsReader>(ProxySettingsSources{std::move(desktop), process_environment()});
  return [reader] { return reader->read(); };
}

}  // namespace rorer_edazuri::browser_proxy
