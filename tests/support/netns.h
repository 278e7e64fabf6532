#pragma once
// Tests that need the backend's fixed ports (8888-8908) run in a network namespace of their own,
// so they never meet a real backend or another test on those ports. Call before any thread
// starts: the namespace is the calling thread's, and threads started afterwards share it.

#include <string>

namespace rorer_edazuri::testkit {

// Enters a fresh network namespace with its loopback interface up. False with `why` when this
// process may not (not root, no user namespaces); the caller skips the test then.
bool enter_private_network_namespace(std::string& why);

}  // namespace rorer_edazuri::testkit
