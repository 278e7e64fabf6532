/*
 * Gathers secrets from the application's managed state and from disk into one KnownSecrets set and
 * returns its values; each source is optional, so an absent one just contributes nothing.
 */
#include "app/backend/shell_secrets.h"

#include "app/backend/backend_state.h"
#include "app/backend/desktop_backend_owner.h"
#include "app/native/native_intake_state.h"
#include "base/crypto.h"

namespace rorer_edazuri::backend {

std::vector<std::string> shell_secrets(host::AppHandle* app) {
  diagnostics::redaction::KnownSecrets known;
  if (app != nullptr) {
    if (auto intake = app->try_state<NativeIntakeState>()) known.remember(base::base64url_encode(intake->lease_secret()));
    if (auto backend = app->try_state<BackendProcess>()) {
      for (auto& value : backend->known_secrets.values()) known.remember(std::move(value));
    }
  }
  // A failed read and a missing secret are treated alike: neither is reported to the caller.
  if (auto desktop_secret = desktop_backend_owner::read_desktop_secret(); desktop_secret && desktop_secret->has_value()) {
    known.remember(**desktop_secret);
  }
  return known.values();
}

}  // namespace rorer_edazuri::backend
