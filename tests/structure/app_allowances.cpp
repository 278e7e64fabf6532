#include "structure/call_check.h"

namespace rorer_edazuri::structure {

// What src/app may do that the call check otherwise refuses, and why. A folder ends in "/" and
// allows every file below it. When code moves, this list moves with it.
const std::vector<Allowance>& app_allowances() {
  static const std::vector<Allowance> allowances = {
      {"asio", "browser_net/proxy/", "the browser proxy runs on Asio's loop, sockets and timers"},
  };
  return allowances;
}

}  // namespace rorer_edazuri::structure
