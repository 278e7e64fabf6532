#include "platform/content_type.h"

#include <gio/gio.h>

#include <memory>

namespace rorer_edazuri::platform {

std::string guess_content_type(std::string_view file_name, std::string_view head) {
  const std::string name(file_name);
  const auto* data = reinterpret_cast<const guchar*>(head.data());
  // GIO reads the database once and looks again for changes now and then; the guess itself works
  // on the name's patterns and the bytes' magic only.
  std::unique_ptr<gchar, decltype(&g_free)> type(
      g_content_type_guess(name.empty() ? nullptr : name.c_str(), head.empty() ? nullptr : data, head.size(), nullptr),
      &g_free);
  if (!type) return "application/octet-stream";
  // On this system a content type is a MIME type already.
  std::unique_ptr<gchar, decltype(&g_free)> mime(g_content_type_get_mime_type(type.get()), &g_free);
  return mime ? std::string(mime.get()) : std::string(type.get());
}

bool content_type_is_a(std::string_view type, std::string_view ancestor) {
  return g_content_type_is_a(std::string(type).c_str(), std::string(ancestor).c_str()) != FALSE;
}

}  // namespace rorer_edazuri::platform
