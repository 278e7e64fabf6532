#pragma once
// What machine this is: the target this build runs on, in the form release feeds name their
// targets, the name the machine goes by on the network, and which addresses are its own.

#include <optional>
#include <string>

#include "base/ip_address.h"

namespace rorer_edazuri::platform {

// "linux-x86_64", "linux-aarch64", ...: the operating system and the processor this build is for.
std::string release_target();

// The machine's host name as the system reports it; empty when it cannot be read.
std::string host_name();

// Whether `address` is one of the machine's own as it is now: an address of any of its network
// interfaces, loopback's among them, or of a route the system keeps for this machine, which the
// system lets a socket bind. Nothing when the system cannot tell (no socket to ask with, or an
// address it cannot take without more, such as a link-local one without its interface).
std::optional<bool> is_own_address(const base::IpAddress& address);

}  // namespace rorer_edazuri::platform
