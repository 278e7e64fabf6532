// Any text a page, a request head or the environment hands the URL parser: it answers without
// crashing or hanging; what it accepts serialises to a text that parses to the same URL and
// serialises to the same text again, and that the lenient URI reader takes; the proxy's host check
// answers for every host.
//
// Input layout: the text to parse; after a NUL byte, a base to parse it against.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/browser_net/proxy/public_host.h"
#include "base/url.h"

using namespace rorer_edazuri;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

void check(const base::Url& url) {
  const std::string text = url.href();
  auto again = base::Url::parse(text);
  require(again.ok());
  require(*again == url);
  require(again->href() == text);
  require(base::parse_uri(text).has_value());
  (void)browser_proxy::parse_public_host(url.hostname());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = bytes.find('\0');
  const std::string_view input = bytes.substr(0, nul);

  if (auto url = base::Url::parse(input)) check(*url);
  if (nul != std::string_view::npos) {
    if (auto base_url = base::Url::parse(bytes.substr(nul + 1))) {
      if (auto url = base::Url::parse(input, &*base_url)) check(*url);
    }
  }
  (void)browser_proxy::parse_public_host(input);
  (void)base::parse_uri(input);
  return 0;
}
