#include "app/shell/shutdown_guard.h"

namespace rorer_edazuri::main {

namespace {
// The one process-wide flag of the stop of owned processes.
std::atomic<bool> g_owned_processes_stopped{false};
}  // namespace

bool claim_shutdown_guard() { return !g_owned_processes_stopped.exchange(true); }

void reset_shutdown_guard() { g_owned_processes_stopped.store(false); }

}  // namespace rorer_edazuri::main
