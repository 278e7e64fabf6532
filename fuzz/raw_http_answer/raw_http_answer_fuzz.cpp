// The bytes a loopback peer sends back before it closes, and the kernel's socket tables: the
// answer parser must split head from body at the first terminator and never crash; the table
// reader must keep only listening sockets of the port asked for.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/backend/loopback_exchange.h"
#include "base/text.h"
#include "platform/listening_sockets.h"

using namespace rorer_edazuri;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto answer = desktop_backend_owner::parse_raw_http_response(bytes);
  if (answer) {
    std::size_t end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos || answer->body != bytes.substr(end + 4)) std::abort();
  }
  // The decoder's verdict agrees with the plain UTF-8 check.
  if (desktop_backend_owner::utf8_error_text(bytes).has_value() == base::is_valid_utf8(bytes)) std::abort();
  for (bool v6 : {false, true}) {
    for (const auto& listener : platform::parse_tcp_table(bytes, v6, 8888)) {
      if (listener.inode == 0) std::abort();
    }
  }
  return 0;
}
