#pragma once
// The studio home as diagnostics and the start-up recovery see it, without creating anything.

#include <filesystem>

namespace rorer_edazuri::diagnostics {

// The custom studio home when one is recorded and exists as a folder, else the profile's
// ".vozev-ai/studio" (the profile "." when it cannot be had). Never fails.
std::filesystem::path studio_dir();

}  // namespace rorer_edazuri::diagnostics
