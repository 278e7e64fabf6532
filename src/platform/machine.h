#pragma once
// What machine this build runs on, in the form release feeds name their targets.

#include <string>

namespace rorer_edazuri::platform {

// "linux-x86_64", "linux-aarch64", ...: the operating system and the processor this build is for.
std::string release_target();

}  // namespace rorer_edazuri::platform
