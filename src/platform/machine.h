#pragma once
// What machine this is: the target this build runs on, in the form release feeds name their
// targets, and the name the machine goes by on the network.

#include <string>

namespace rorer_edazuri::platform {

// "linux-x86_64", "linux-aarch64", ...: the operating system and the processor this build is for.
std::string release_target();

// The machine's host name as the system reports it; empty when it cannot be read.
std::string host_name();

}  // namespace rorer_edazuri::platform
