/*
 * Turns the application configuration's JSON text into an AppConfig and writes a content security
 * policy out as one string. parse_app_config walks the sections from the top: object_at finds a
 * section, value_or reads a setting in it, and parse_window and parse_csp handle the two nested
 * shapes. Apart from the product name and the identifier, an absent setting falls back to a
 * default, while one of the wrong type ends the parse with the first error met. Keys that are not
 * asked for are ignored.
 */
#include "app/context/app_config.h"

#include <fmt/format.h>

#include "base/json.h"

namespace rorer_edazuri::context {

using base::err;
using base::Result;

// A policy given as text is returned unchanged. A map is joined in its own order: default-src with
// 'self' and img-src with 'self' https: become "default-src 'self'; img-src 'self' https:".
std::string policy_text(const ContentSecurityPolicy& policy) {
  if (const auto* text = std::get_if<std::string>(&policy)) return *text;
  std::string out;
  for (const auto& [name, sources] : std::get<DirectiveMap>(policy)) {
    if (!out.empty()) out += "; ";
    out += name;
    // A directive without sources stands as its bare name, with no trailing space.
    if (!sources.empty()) out += " " + sources;
  }
  return out;
}

namespace {

using Doc = base::OrderedJson;

// Gives `fallback` for a missing key and for null alike. `where` only serves the error message.
template <class T>
Result<T> value_or(const Doc& object, std::string_view key, T fallback, std::string_view where) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  try {
    // The library's conversion does the type check by throwing, and the handler turns that into an
    // error result. A whole number such as 800 is accepted for a double; a list of texts fails as
    // a whole when one element is not a text.
    return it->get<T>();
  } catch (const Doc::exception&) {
    return err(fmt::format("The setting \"{}\" of {} in the application configuration has the wrong type.", key, where));
  }
}

// The object under `key`, or nothing when it is absent; an error when it is there but not one.
Result<const Doc*> object_at(const Doc& parent, std::string_view key, std::string_view where) {
  const auto it = parent.find(key);
  // Absence is a success that holds a null pointer, so callers must check the result first and the
  // pointer after it. The cast gives the null the pointer type the result holds.
  if (it == parent.end() || it->is_null()) return static_cast<const Doc*>(nullptr);
  if (!it->is_object()) {
    return err(fmt::format("The setting \"{}\" of {} in the application configuration is not an object.", key, where));
  }
  return &*it;
}

// Evaluates `expr` once and, on failure, returns its error from the enclosing function, which must
// itself return a Result. The do/while makes it a single statement, so it can follow an `if`
// without braces.
#define BRIX_TRY_ASSIGN(target, expr)              \
  do {                                             \
    auto brix_result_ = (expr);                    \
    if (!brix_result_) return std::move(brix_result_).take_error(); \
    target = std::move(*brix_result_);             \
  } while (false)

// An empty object is a valid window: labelled "main", showing index.html at 800 by 600, visible,
// resizable and decorated, but not centred.
Result<WindowConfig> parse_window(const Doc& w) {
  WindowConfig window;
  BRIX_TRY_ASSIGN(window.label, value_or<std::string>(w, "label", "main", "a window"));
  BRIX_TRY_ASSIGN(window.title, value_or<std::string>(w, "title", "", "a window"));
  BRIX_TRY_ASSIGN(window.url, value_or<std::string>(w, "url", "index.html", "a window"));
  BRIX_TRY_ASSIGN(window.width, value_or<double>(w, "width", 800, "a window"));
  BRIX_TRY_ASSIGN(window.height, value_or<double>(w, "height", 600, "a window"));
  BRIX_TRY_ASSIGN(window.center, value_or<bool>(w, "center", false, "a window"));
  BRIX_TRY_ASSIGN(window.visible, value_or<bool>(w, "visible", true, "a window"));
  BRIX_TRY_ASSIGN(window.resizable, value_or<bool>(w, "resizable", true, "a window"));
  BRIX_TRY_ASSIGN(window.decorations, value_or<bool>(w, "decorations", true, "a window"));
  return window;
}

// Keeps "no policy" apart from an empty one: a missing section, a missing "csp" and a null all
// give an empty optional, while "" gives a policy whose text is empty.
Result<std::optional<ContentSecurityPolicy>> parse_csp(const Doc* security) {
  if (!security) return std::optional<ContentSecurityPolicy>{};
  const auto csp = security->find("csp");
  if (csp == security->end() || csp->is_null()) return std::optional<ContentSecurityPolicy>{};
  if (csp->is_string()) return std::optional<ContentSecurityPolicy>{csp->get<std::string>()};
  if (!csp->is_object()) {
    return err("The content security policy of the application configuration is neither a text nor a map.");
  }
  DirectiveMap map;
  // The document is parsed with its key order kept and the map is appended to, so the directives
  // come out of policy_text in the order they were written.
  for (const auto& [name, sources] : csp->items()) {
    std::string joined;
    if (sources.is_string()) {
      joined = sources.get<std::string>();
    } else if (sources.is_array()) {
      // The list ["'self'", "https:"] becomes "'self' https:", the same as if it had been written
      // as one text. An empty list leaves an empty text.
      for (const auto& source : sources) {
        if (!source.is_string()) return err("A source of the content security policy is not a text.");
        if (!joined.empty()) joined += ' ';
        joined += source.get<std::string>();
      }
    } else {
      return err(fmt::format("The sources of the directive \"{}\" are neither a text nor a list.", name));
    }
    map.emplace_back(name, std::move(joined));
  }
  return std::optional<ContentSecurityPolicy>{std::move(map)};
}

}  // namespace

Result<AppConfig> parse_app_config(std::string_view text) {
  auto parsed = base::parse_json_strict_ordered(text);
  if (!parsed) return err("The application configuration is not valid JSON: " + parsed.error());
  // The section pointers below lead into this document, so `parsed` has to outlive them; it does,
  // as the values are copied into `config`.
  const Doc& root = *parsed;
  if (!root.is_object()) return err("The application configuration is not a JSON object.");
  AppConfig config;
  BRIX_TRY_ASSIGN(config.product_name, value_or<std::string>(root, "productName", "", "the top level"));
  BRIX_TRY_ASSIGN(config.identifier, value_or<std::string>(root, "identifier", "", "the top level"));
  // Missing, null and empty names all arrive here as "", so this one check refuses all three.
  if (config.product_name.empty() || config.identifier.empty()) {
    return err("The application configuration must name the product and its identifier.");
  }

  const Doc* build = nullptr;
  BRIX_TRY_ASSIGN(build, object_at(root, "build", "the top level"));
  if (build) BRIX_TRY_ASSIGN(config.dev_url, value_or<std::string>(*build, "devUrl", "", "\"build\""));

  const Doc* app = nullptr;
  BRIX_TRY_ASSIGN(app, object_at(root, "app", "the top level"));
  if (app) {
    BRIX_TRY_ASSIGN(config.with_global_api, value_or<bool>(*app, "withGlobalHostApi", false, "\"app\""));
    // Looked up directly because object_at accepts only objects. A missing list means no windows,
    // but a null one is an error here, unlike the settings read through the helpers.
    if (const auto windows = app->find("windows"); windows != app->end()) {
      if (!windows->is_array()) return err("The setting \"windows\" of the application configuration is not a list.");
      for (const auto& w : *windows) {
        if (!w.is_object()) return err("A window of the application configuration is not an object.");
        WindowConfig window;
        BRIX_TRY_ASSIGN(window, parse_window(w));
        config.windows.push_back(std::move(window));
      }
    }
    const Doc* security = nullptr;
    BRIX_TRY_ASSIGN(security, object_at(*app, "security", "\"app\""));
    BRIX_TRY_ASSIGN(config.csp, parse_csp(security));
  }

  const Doc* plugins = nullptr;
  BRIX_TRY_ASSIGN(plugins, object_at(root, "plugins", "the top level"));
  if (plugins) {
    const Doc* deep_link = nullptr;
    BRIX_TRY_ASSIGN(deep_link, object_at(*plugins, "deep-link", "\"plugins\""));
    const Doc* desktop = nullptr;
    // Each level is searched only when the one above was found. Without "deep-link", `desktop`
    // stays null and the schemes keep their initial value.
    if (deep_link) BRIX_TRY_ASSIGN(desktop, object_at(*deep_link, "desktop", "the deep-link settings"));
    if (desktop) {
      BRIX_TRY_ASSIGN(config.deep_link_schemes,
                      value_or<std::vector<std::string>>(*desktop, "schemes", {}, "the deep-link settings"));
    }
    const Doc* updater = nullptr;
    BRIX_TRY_ASSIGN(updater, object_at(*plugins, "updater", "\"plugins\""));
    if (updater) {
      BRIX_TRY_ASSIGN(config.updater.endpoints,
                      value_or<std::vector<std::string>>(*updater, "endpoints", {}, "the updater settings"));
      BRIX_TRY_ASSIGN(config.updater.pubkey, value_or<std::string>(*updater, "pubkey", "", "the updater settings"));
      const Doc* windows = nullptr;
      BRIX_TRY_ASSIGN(windows, object_at(*updater, "windows", "the updater settings"));
      if (windows) {
        // An absent mode is stored as an empty text; the value is not compared with any list of
        // modes here.
        BRIX_TRY_ASSIGN(config.updater.windows_install_mode,
                        value_or<std::string>(*windows, "installMode", "", "the updater settings"));
      }
    }
  }
  return config;
}

#undef BRIX_TRY_ASSIGN

}  // namespace rorer_edazuri::context
