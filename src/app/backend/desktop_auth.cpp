#include "app/backend/desktop_auth.h"

#include <fmt/format.h>

#include "app/studio/studio_home.h"
#include "platform/known_folders.h"

namespace rorer_edazuri::desktop_auth {

std::string login_request_body(std::string_view secret) {
  std::string out = "{\"secret\":\"";
  for (char ch : secret) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += ch;
        }
    }
  }
  out += "\"}";
  return out;
}

std::optional<std::filesystem::path> auth_file_path(std::string_view name) {
  auto profile = platform::profile_dir();
  if (!profile) return std::nullopt;
  return studio_home::effective_studio_home(*profile) / "auth" / std::string(name);
}

}  // namespace rorer_edazuri::desktop_auth
