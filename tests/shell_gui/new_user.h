#pragma once
// What the tests of a new user's first run stand on: the set-up screen of the real front end, the
// backend's fixed ports in a network namespace of the test's own, and a HOME where nothing of the
// studio was ever installed or chosen.

#include <string>

#include "support/netns.h"
#include "support/temp_home.h"

namespace rorer_edazuri::shellgui {

// Why a first run cannot be staged here, or nothing when it can. Where it can, the calling thread
// is in a network namespace of its own from then on: call it before any thread starts.
inline std::string first_run_unavailable() {
#ifndef BRIX_REAL_FRONTEND
  return "frontend/dist is not built: the embedded test bundle has no set-up screen";
#else
  std::string why;
  if (!testkit::enter_private_network_namespace(why)) return why;
  return {};
#endif
}

// A temporary HOME as a new user has it: no studio folder chosen, and none of the stand-ins' fault
// scenarios set, whatever the test's own environment holds.
class NewUserHome : public testkit::TempHome {
 public:
  NewUserHome() {
    for (const char* name : {"VOZEV_STUDIO_HOME", "INSTALL_STANDIN_FAULTS", "STUDIO_STANDIN_FAULTS"}) env().unset(name);
  }
};

}  // namespace rorer_edazuri::shellgui
