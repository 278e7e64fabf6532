// Whatever the update host answers is read as a feed document against the running version, and
// whatever lies in the prepared bundle's metadata file is read as metadata. No reader may crash; a
// release found must be newer and have a date that can be written; metadata read back from its own
// text must be the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/desktop_update/feed.h"
#include "app/desktop_update/prepared_bundle.h"
#include "base/semver.h"

using namespace rorer_edazuri;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const auto running = base::SemVer::parse("2026.10.11-brix.2").value();
  auto found = desktop_updater::newer_release(text, "2026.10.11-brix.2", "linux-x86_64");
  if (found && *found) {
    const auto& release = **found;
    auto version = base::SemVer::parse(release.version);
    if (!version || !(*version > running)) std::abort();
    if (!desktop_updater::release_date_text(release)) std::abort();
  }
  if (auto metadata = desktop_updater::parse_prepared_bundle(text)) {
    auto again = desktop_updater::parse_prepared_bundle(desktop_updater::prepared_bundle_text(*metadata));
    if (!again || !(*again == *metadata)) std::abort();
  }
  return 0;
}
