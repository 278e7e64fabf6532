// Whatever a port answers with is read as a health document, strictly and leniently. None of the
// readers may crash, and the strict and lenient readings must agree where both succeed.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/backend/backend_health.h"
#include "app/backend/preflight_backend.h"
#include "base/json.h"

using namespace rorer_edazuri;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto strict = desktop_backend_owner::parse_liveness(body);
  if (strict) {
    (void)desktop_backend_owner::liveness_capability_error(*strict);
    auto lenient = base::parse_json(body);
    if (!lenient) std::abort();  // a document the strict reader takes is JSON for the lenient one too
    auto identity = preflight::backend::read_backend_identity(*lenient);
    if (identity.desktop_protocol_version != strict->desktop_protocol_version) std::abort();
    if (identity.studio_root_id != strict->studio_root_id) std::abort();
    (void)preflight::backend::capability_error_code(identity);
  } else if (auto lenient = base::parse_json(body)) {
    (void)preflight::backend::capability_error_code(preflight::backend::read_backend_identity(*lenient));
  }
  (void)desktop_backend_owner::parse_health_response(body);
  return 0;
}
