#pragma once
// The page the bare window loads: a static copy of the screen the shell shows first on a fresh
// HOME (the set-up screen, "Install" in the accent colour) with the bundle's own style sheets,
// made as large as what the shell loads for that screen, so that both sides fetch, parse and
// paint a page of the same size and look.

#include <cstddef>
#include <string>

#include "app/context/asset_table.h"
#include "gui/x_pixel_probe.h"

namespace rorer_edazuri::bench {

// The accent the "Install" button is filled with on the light theme: the colour both sides are
// watched for.
inline constexpr Rgb kInstallButtonFill{0x2f, 0x5b, 0xd3};

// The bytes of the bundle's start page and of every script and style sheet it names.
std::size_t first_screen_bytes(const context::AssetTable& bundle);

// The copy: the set-up screen's markup, the bundle's style sheets inline, and a comment that
// brings it to `first_screen_bytes(bundle)` (or a little above, when the copy alone is larger).
std::string first_screen_copy(const context::AssetTable& bundle);

}  // namespace rorer_edazuri::bench
