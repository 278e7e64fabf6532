#pragma once
// Stand-in backends started by the test itself (as an earlier application instance or the user
// would have left them), the ownership record that names them, and a headless application with
// the sign-in commands and the states they take.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/backend/backend_state.h"
#include "app/backend/desktop_backend_owner.h"
#include "app/diagnostics/state.h"
#include "base/json.h"
#include "host/headless/test_driver.h"
#include "platform/process.h"
#include "support/temp_home.h"

namespace rorer_edazuri::testkit {

struct StandinOptions {
  std::uint16_t port = 0;
  std::string faults;
  // The owner token handed to the stand-in, as the shell's spawn would; none for a backend the
  // user started by hand.
  std::optional<std::string> owner_token;
  // Another studio home for the stand-in (a backend of another install).
  std::optional<std::filesystem::path> studio_home;
  bool lease_secret = true;
};

class RunningStandin {
 public:
  // Starts the stand-in of the studio home under `home` and waits until its port accepts connections.
  RunningStandin(const TempHome& home, const StandinOptions& options);
  ~RunningStandin();
  RunningStandin(const RunningStandin&) = delete;
  RunningStandin& operator=(const RunningStandin&) = delete;

  pid_t pid() const { return child_.pid(); }
  std::uint16_t port() const { return port_; }

 private:
  platform::Child child_;
  std::uint16_t port_;
};

// This install's id, created when missing.
std::string own_install_id(const TempHome& home);

// The ownership record of a backend started with `token`, written where the shell keeps it, as an
// application that has since ended (app_pid of a process that is gone) would have left it.
desktop_backend_owner::DesktopBackendOwnership write_owner_record(const TempHome& home, const std::string& token,
                                                                  std::uint32_t backend_pid, std::uint16_t port);

// The health document a backend of this install answers when it was started with `token` and has
// every capability the shell needs.
base::Json owned_health_document(const std::string& install_id, const std::string& token);

// A process that is certainly not a backend: a child that sleeps until it is dropped.
class Bystander {
 public:
  Bystander();
  ~Bystander();
  pid_t pid() const { return child_.pid(); }

 private:
  platform::Child child_;
};

// A headless application with the command table and the states the sign-in commands take.
class AuthApp {
 public:
  AuthApp();
  host::IpcAnswer invoke(const std::string& command);

  TempHome home;
  std::shared_ptr<BackendProcess> state = std::make_shared<BackendProcess>();
  std::shared_ptr<DiagnosticsSnapshot> diagnostics = std::make_shared<DiagnosticsSnapshot>();
  std::unique_ptr<host::headless::HeadlessDriver> driver;
};

}  // namespace rorer_edazuri::testkit
