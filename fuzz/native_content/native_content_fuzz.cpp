// An attachment's bytes are the user's file, whatever its name says: every content test must answer
// for any bytes under any of the extensions it looks at, reading nothing beyond them, and the MIME
// typing by name and content must give a type or none, never a crash.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/native/native_attachments.h"
#include "app/native/native_content_sniffing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace policy = rorer_edazuri::native_path_policy;
  static constexpr std::array<std::string_view, 10> kExtensions{"plist", "strings", "sub", "mod", "dot",
                                                                "pot",   "ts",      "mts", "3gp", ""};
  if (size == 0) return 0;
  // The first byte picks the extension the bytes pretend to have.
  const std::string_view ext = kExtensions[data[0] % kExtensions.size()];
  const std::string_view content(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)policy::looks_like_binary_plist(ext, content);
  (void)policy::looks_like_vobsub(ext, content);
  (void)policy::looks_like_fortran_module(ext, content);
  (void)policy::looks_like_tracker_module(ext, content);
  (void)policy::looks_like_transport_stream(ext, content);
  if (policy::looks_like_ole_template(ext, content) && !policy::is_office_template_extension(ext)) std::abort();
  const std::string name = "file." + std::string(ext);
  auto type = rorer_edazuri::native_intents::attachment_mime_type(name, content);
  if (type && type->empty()) std::abort();
  return 0;
}
