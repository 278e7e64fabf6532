// What pages and the environment hand the app origin: any request URI must be answered (the page
// or the entry page, never a crash), and any hub address either becomes an origin that is safe in
// a policy source, and stays the same when normalised again, or is dropped.
//
// Input layout: line 1 the request URI; the rest the hub address.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/context/context.h"
#include "app/main/model_hub_csp.h"

using namespace rorer_edazuri;

namespace {

const context::AssetServer& server() {
  static const auto* ctx = new context::AppContext(context::build_context());
  static const auto* instance = new context::AssetServer(*ctx->assets, ctx->served_policy());
  return *instance;
}

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t line_end = input.find('\n');
  const std::string_view uri = input.substr(0, line_end);
  const std::string_view address = line_end == std::string_view::npos ? std::string_view{} : input.substr(line_end + 1);

  const auto response = server().serve({std::string(uri), {}});
  // The bundle has an entry page, so every request is answered with something.
  require(response.status == 200);

  if (const auto origin = main::normalize_hub_origin(address)) {
    for (const unsigned char c : *origin) require(c > 0x20 && c < 0x7f && c != ';' && c != ',' && c != '\'');
    require(origin->starts_with("https://") || origin->starts_with("http://"));
    require(main::normalize_hub_origin(*origin) == origin);
    std::string policy = "default-src 'self'; connect-src 'self'";
    main::add_csp_sources(policy, "connect-src", {*origin});
    const std::string once = policy;
    main::add_csp_sources(policy, "connect-src", {*origin});
    require(policy == once);
  }
  return 0;
}
