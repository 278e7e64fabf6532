#pragma once
// GNOME's proxy settings in a folder of the test's own: the schema from the system's
// gsettings-desktop-schemas compiled there, and a settings key file that the test writes as the
// desktop's settings panel would. Readers made from its options use nothing else, so tests
// beside each other never share a settings store.

#include <filesystem>
#include <string>

#include "platform/desktop_proxy_settings.h"

namespace rorer_edazuri::testkit {

class GnomeProxyStore {
 public:
  // Compiles the schema into `folder`/schemas; the key file is `folder`/settings/keyfile.
  explicit GnomeProxyStore(const std::filesystem::path& folder);

  // Why the store cannot be used (the schema is not installed, or did not compile); empty when
  // it can.
  const std::string& unusable() const { return unusable_; }
  platform::GnomeProxySettingsOptions options() const { return {schema_dir_, keyfile_}; }
  const std::filesystem::path& keyfile() const { return keyfile_; }

  // Replaces the key file with `text`: groups such as [system/proxy] and [system/proxy/http],
  // values in GVariant text ("mode='manual'", "port=3128", "ignore-hosts=['localhost']").
  void write(const std::string& text) const;

 private:
  std::filesystem::path schema_dir_;
  std::filesystem::path keyfile_;
  std::string unusable_;
};

}  // namespace rorer_edazuri::testkit
