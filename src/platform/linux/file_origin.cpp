/*
 * Keeps a file's origin URL in an extended attribute, written and read by path under one shared
 * name.
 */
#include "platform/file_origin.h"

#include <sys/xattr.h>

#include <cerrno>
#include <string>

#include "base/text.h"

namespace rorer_edazuri::platform {

namespace {
const std::string kAttribute(kOriginUrlAttribute);
}  // namespace

base::Status set_file_origin_url(const std::filesystem::path& path, std::string_view url) {
  // Flags of 0 create the attribute or replace its old value.
  if (::setxattr(path.c_str(), kAttribute.c_str(), url.data(), url.size(), 0) != 0) {
    return base::err(base::errno_text(errno));
  }
  return {};
}

std::optional<std::string> file_origin_url(const std::filesystem::path& path) {
  // The first call asks only for the size; the value may shrink before the second, hence the
  // resize to what was really read.
  ssize_t size = ::getxattr(path.c_str(), kAttribute.c_str(), nullptr, 0);
  if (size < 0) return std::nullopt;
  std::string value(static_cast<std::size_t>(size), '\0');
  size = ::getxattr(path.c_str(), kAttribute.c_str(), value.data(), value.size());
  if (size < 0) return std::nullopt;
  value.resize(static_cast<std::size_t>(size));
  return value;
}

}  // namespace rorer_edazuri::platform
