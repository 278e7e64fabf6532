// Two version texts, split at the first line feed, as a backend could report them. The parser may
// refuse either but never crash; the order it gives is the same read from both sides and puts a
// version level with itself; the gate's reasons come out for any text.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/backend/preflight_version.h"

using namespace rorer_edazuri::preflight::version;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto cut = input.find('\n');
  std::string_view first = input.substr(0, cut);
  std::string_view second = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);

  auto a = parse_backend_version(first);
  auto b = parse_backend_version(second);
  if (a && compare_backend_versions(*a, *a) != std::strong_ordering::equal) std::abort();
  if (a && b) {
    auto forward = compare_backend_versions(*a, *b);
    auto backward = compare_backend_versions(*b, *a);
    if ((forward < 0) != (backward > 0) || (forward == 0) != (backward == 0)) std::abort();
  }
  auto reason = expected_backend_version_reason(std::string(first));
  // A text the parser refuses is never accepted by the gate.
  if (!a && !first.empty() && !reason) std::abort();
  (void)backend_version_reason(std::string(second));
  return 0;
}
