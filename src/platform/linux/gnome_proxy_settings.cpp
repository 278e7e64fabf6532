// GNOME's proxy settings through GSettings. The desktop's store (dconf) is read through GLib's
// default back end, whose reads see another program's change at once; a key file given instead is
// opened anew for every read, so it too is read as it is now.

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <memory>
#include <mutex>

#include "platform/desktop_proxy_settings.h"

namespace rorer_edazuri::platform {

namespace {

constexpr const char* kProxySchema = "org.gnome.system.proxy";

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct SchemaUnref {
  void operator()(GSettingsSchema* schema) const { g_settings_schema_unref(schema); }
};
using SchemaPtr = std::unique_ptr<GSettingsSchema, SchemaUnref>;

struct SourceUnref {
  void operator()(GSettingsSchemaSource* source) const { g_settings_schema_source_unref(source); }
};
using SourcePtr = std::unique_ptr<GSettingsSchemaSource, SourceUnref>;

std::string string_key(GSettings* settings, const char* key) {
  std::unique_ptr<gchar, decltype(&g_free)> value(g_settings_get_string(settings, key), &g_free);
  return value ? std::string(value.get()) : std::string();
}

// The proxy of a child schema ("http", "https", "socks"): named by a host; one with port 0 cannot
// be used.
std::optional<DesktopProxy> proxy_of(GSettings* root, const char* child) {
  GObjectPtr<GSettings> settings(g_settings_get_child(root, child));
  if (!settings) return std::nullopt;
  auto named = named_desktop_proxy(string_key(settings.get(), "host"), g_settings_get_int(settings.get(), "port"));
  if (!named) return std::nullopt;
  DesktopProxy& proxy = *named;
  // Only the HTTP proxy has credentials in the schema.
  GSettingsSchema* schema = nullptr;
  g_object_get(settings.get(), "settings-schema", &schema, nullptr);
  SchemaPtr owned(schema);
  if (schema && g_settings_schema_has_key(schema, "use-authentication") &&
      g_settings_get_boolean(settings.get(), "use-authentication")) {
    std::string user = string_key(settings.get(), "authentication-user");
    if (!user.empty()) {
      proxy.username = std::move(user);
      proxy.password = string_key(settings.get(), "authentication-password");
    }
  }
  return named;
}

DesktopProxySettings read_settings(GSettings* root) {
  DesktopProxySettings settings;
  const std::string mode = string_key(root, "mode");
  if (mode == "manual") {
    settings.mode = DesktopProxySettings::Mode::manual;
    settings.http = proxy_of(root, "http");
    settings.https = proxy_of(root, "https");
    settings.socks = proxy_of(root, "socks");
    std::unique_ptr<gchar*, decltype(&g_strfreev)> hosts(g_settings_get_strv(root, "ignore-hosts"), &g_strfreev);
    for (gchar** host = hosts.get(); host && *host; ++host) settings.ignore_hosts.emplace_back(*host);
  } else if (mode == "auto") {
    settings.mode = DesktopProxySettings::Mode::automatic;
    settings.autoconfig_url = string_key(root, "autoconfig-url");
  }
  return settings;
}

class GnomeProxySettings final : public DesktopProxySettingsReader {
 public:
  explicit GnomeProxySettings(GnomeProxySettingsOptions options) : options_(std::move(options)) {}

  std::optional<DesktopProxySettings> read() override {
    std::lock_guard lock(mutex_);
    if (!looked_up_) {
      looked_up_ = true;
      schema_ = find_schema();
    }
    if (!schema_) return std::nullopt;
    if (options_.keyfile) {
      GObjectPtr<GSettingsBackend> backend(g_keyfile_settings_backend_new(options_.keyfile->c_str(), "/", nullptr));
      GObjectPtr<GSettings> settings(g_settings_new_full(schema_.get(), backend.get(), nullptr));
      return read_settings(settings.get());
    }
    // The default back end is the process's one; its settings object is kept, as creating one
    // registers a watch with the desktop's store.
    if (!settings_) settings_.reset(g_settings_new_full(schema_.get(), nullptr, nullptr));
    return read_settings(settings_.get());
  }

 private:
  SchemaPtr find_schema() const {
    if (!options_.schema_dir) {
      GSettingsSchemaSource* source = g_settings_schema_source_get_default();
      if (!source) return nullptr;
      return SchemaPtr(g_settings_schema_source_lookup(source, kProxySchema, TRUE));
    }
    GError* error = nullptr;
    SourcePtr source(g_settings_schema_source_new_from_directory(options_.schema_dir->c_str(), nullptr, FALSE, &error));
    if (error) g_error_free(error);
    if (!source) return nullptr;
    return SchemaPtr(g_settings_schema_source_lookup(source.get(), kProxySchema, FALSE));
  }

  GnomeProxySettingsOptions options_;
  std::mutex mutex_;
  bool looked_up_ = false;
  SchemaPtr schema_;
  GObjectPtr<GSettings> settings_;
};

}  // namespace

std::shared_ptr<DesktopProxySettingsReader> gnome_proxy_settings(GnomeProxySettingsOptions options) {
  return std::make_shared<GnomeProxySettings>(std::move(options));
}

}  // namespace rorer_edazuri::platform
