#include "support/gnome_proxy_store.h"

#include "support/peer_process.h"
#include "support/temp_home.h"

namespace rorer_edazuri::testkit {

namespace {
namespace fs = std::filesystem;
// Where gsettings-desktop-schemas puts the proxy schema and the enumerations it uses.
const fs::path kSystemSchemas = "/usr/share/glib-2.0/schemas";
constexpr const char* kSchemaFiles[] = {"org.gnome.system.proxy.gschema.xml", "org.gnome.desktop.enums.xml"};
}  // namespace

GnomeProxyStore::GnomeProxyStore(const fs::path& folder)
    : schema_dir_(folder / "schemas"), keyfile_(folder / "settings" / "keyfile") {
  fs::create_directories(schema_dir_);
  fs::create_directories(keyfile_.parent_path());
  for (const char* file : kSchemaFiles) {
    std::error_code error;
    fs::copy_file(kSystemSchemas / file, schema_dir_ / file, fs::copy_options::overwrite_existing, error);
    if (error) {
      unusable_ = std::string(file) + " is not installed (scripts/setup.sh installs gsettings-desktop-schemas)";
      return;
    }
  }
  if (run_program({"glib-compile-schemas", schema_dir_.string()}, folder / "compile.log") != 0) {
    unusable_ = "glib-compile-schemas failed: " + read_file(folder / "compile.log");
  }
}

void GnomeProxyStore::write(const std::string& text) const {
  // Written beside and renamed over, as a settings store is replaced, so that a read never sees
  // half a file.
  const fs::path next = keyfile_.string() + ".next";
  write_file(next, text);
  fs::rename(next, keyfile_);
}

}  // namespace rorer_edazuri::testkit
