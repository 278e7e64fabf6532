/*
 * Keeps one mutex-guarded flag for the process, set by a claim and cleared by a reset.
 */
#include "app/shell/shutdown_guard.h"

namespace rorer_edazuri::main {

base::Mutex<bool>& termination_guard() {
  static base::Mutex<bool> guard;
  return guard;
}

bool claim_shutdown_guard() {
  // Held across test and set, so two racing callers cannot both get true.
  auto done = termination_guard().lock();
  if (*done) return false;
  *done = true;
  return true;
}

void reset_shutdown_guard() {
  auto done = termination_guard().lock();
  *done = false;
}

}  // namespace rorer_edazuri::main
