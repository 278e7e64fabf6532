/*
 * Checks the listeners on the port in two passes: first that each belongs to the effective user,
 * then, if a backend pid is known, that each socket is held by that backend's process tree. A
 * single listener that fails either pass refuses the port.
 */
#include "app/backend/secret_recipient.h"

#include <unistd.h>

#include <fmt/format.h>

#include "platform/listening_sockets.h"
#include "platform/process.h"

namespace rorer_edazuri::desktop_backend_owner {

SecretRecipient check_secret_recipient(std::uint16_t port, std::optional<std::uint32_t> backend_pid) {
  auto listeners = platform::loopback_listeners(port);
  if (listeners.empty()) return {SecretRecipient::Kind::nothing_listens, fmt::format("nothing listens on 127.0.0.1:{}", port)};
  for (const platform::TcpListener& listener : listeners) {
    // Every local user can open a loopback port; only our own user may read the secret anyway.
    if (listener.uid != ::geteuid()) {
      return {SecretRecipient::Kind::not_ours,
              fmt::format("the process listening on 127.0.0.1:{} belongs to another user", port)};
    }
  }
  if (!backend_pid) return {};
  auto root = static_cast<pid_t>(*backend_pid);
  std::vector<pid_t> family = platform::process_descendants(root);
  // The root joins its descendants so that a backend passes whether it listens itself or through a
  // child process. Sockets are matched to processes by inode.
  family.insert(family.begin(), root);
  for (const platform::TcpListener& listener : listeners) {
    bool held = false;
    for (pid_t pid : family) {
      if (platform::process_holds_socket(pid, listener.inode)) {
        held = true;
        break;
      }
    }
    if (!held) {
      return {SecretRecipient::Kind::not_ours,
              fmt::format("the process listening on 127.0.0.1:{} is not the backend this application started", port)};
    }
  }
  return {};
}

}  // namespace rorer_edazuri::desktop_backend_owner
