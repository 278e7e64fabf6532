#pragma once
// Before the desktop secret leaves the application, the system is asked who listens on the port it
// is about to go to. The owner hash that a backend reports is public (it is in the record and in
// the unauthenticated liveness answer), so any process could echo it; the listening socket's
// owner cannot be faked.

#include <cstdint>
#include <optional>
#include <string>


namespace rorer_edazuri::desktop_backend_owner {

struct SecretRecipient {
  enum class Kind {
    ours,             // the secret may be sent
    nothing_listens,  // no one would receive it; the request would only fail to connect
    not_ours,         // someone else listens there: the secret must not be sent
  };
  Kind kind = Kind::ours;
  std::string reason;  // why, for the two refusals; never holds the secret
};

// Ours when every socket listening on 127.0.0.1:<port> belongs to a process of this user and, when
// `backend_pid` is given, to that process or one of its descendants.
SecretRecipient check_secret_recipient(std::uint16_t port, std::optional<std::uint32_t> backend_pid);

}  // namespace rorer_edazuri::desktop_backend_owner
