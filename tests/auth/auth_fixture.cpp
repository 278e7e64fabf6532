#include "auth_fixture.h"

#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "app/backend/backend_client.h"
#include "app/backend/managed_executable.h"
#include "app/commands/command_table.h"
#include "app/context/permissions.h"
#include "support/studio_standin.h"

namespace rorer_edazuri::testkit {

namespace fs = std::filesystem;
namespace owner = desktop_backend_owner;

RunningStandin::RunningStandin(const TempHome& home, const StandinOptions& options) : port_(options.port) {
  fs::path venv = home.studio_home() / "vozev_studio";
  if (!fs::exists(venv)) install_standin(home.studio_home());
  platform::Command command(standin_python(home.studio_home()));
  command.args({"-c", std::string(process::kBootstrap), "studio", "--api-only", "-H", "127.0.0.1", "-p", std::to_string(options.port)});
  command.stdout_mode(platform::Stdio::Null).stderr_mode(platform::Stdio::Null).stdin_mode(platform::Stdio::Null);
  command.new_process_group();
  command.env("STUDIO_STANDIN_FAULTS", options.faults);
  command.env_remove(std::string(owner::kOwnerTokenVar));
  command.env_remove(std::string(owner::kOwnerKindVar));
  if (options.owner_token) {
    command.env(std::string(owner::kOwnerTokenVar), *options.owner_token);
    command.env(std::string(owner::kOwnerKindVar), "tauri");
  }
  if (options.studio_home) command.env("VOZEV_STUDIO_HOME", options.studio_home->string());
  if (options.lease_secret) {
    command.env("VOZEV_STUDIO_NATIVE_PATH_LEASE_SECRET", "lease");
  } else {
    command.env_remove("VOZEV_STUDIO_NATIVE_PATH_LEASE_SECRET");
  }
  auto started = platform::spawn(command);
  if (!started) throw std::runtime_error(started.error());
  child_ = std::move(*started);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Spawning returns before the server listens, so the port is polled every 20 ms for up to 20
  // seconds.
  while (!backend_client::port_accepts_connections(port_)) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the stand-in did not start listening");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

RunningStandin::~RunningStandin() {
  platform::kill_process_tree(child_.pid());
  (void)child_.wait_for(std::chrono::seconds(5));
}

std::string own_install_id(const TempHome& home) {
  auto id = owner::load_or_create_install_id(owner::install_id_path(home.home()), true);
  // Two layers to check: the call can fail, or succeed without an id.
  if (!id || !id->has_value()) throw std::runtime_error("no install id");
  return **id;
}

owner::DesktopBackendOwnership write_owner_record(const TempHome& home, const std::string& token,
                                                  std::uint32_t backend_pid, std::uint16_t port) {
  owner::DesktopBackendOwnership ownership;
  ownership.path = home.studio_home() / "run" / "desktop_backend.json";
  owner::DesktopBackendMetadata& m = ownership.metadata;
  m.token_sha256 = owner::token_sha256(token);
  // 0x7ffffff0 is 2147483632, far above Linux's highest pid limit of 4194304, so no live process
  // can match it.
  m.app_pid = 0x7ffffff0;  // no such process
  m.backend_pid = backend_pid;
  m.generation = 7;
  m.requested_port = port;
  m.port = port;
  m.studio_root_id = own_install_id(home);
  m.started_at_ms = m.updated_at_ms = 1;
  if (auto written = owner::write_metadata(ownership); !written) throw std::runtime_error(written.error());
  return ownership;
}

// Matches a record from write_owner_record only when given the same token and the id from
// own_install_id.
base::Json owned_health_document(const std::string& install_id, const std::string& token) {
  return {{"status", "healthy"},
          {"service", "Vozev UI Backend"},
          {"desktop_protocol_version", 1},
          {"desktop_manageability_version", 1},
          {"supports_desktop_auth", true},
          {"supports_desktop_backend_ownership", true},
          {"studio_root_id", install_id},
          {"desktop_owner", {{"kind", "tauri"}, {"token_sha256", owner::token_sha256(token)}}}};
}

Bystander::Bystander() {
  platform::Command command("/bin/sleep");
  // Ten minutes outlast a test, yet the process ends by itself if the destructor never runs.
  command.arg("600").stdin_mode(platform::Stdio::Null);
  auto started = platform::spawn(command);
  if (!started) throw std::runtime_error(started.error());
  child_ = std::move(*started);
}

Bystander::~Bystander() {
  (void)child_.kill();
  (void)child_.wait_for(std::chrono::seconds(5));
}

AuthApp::AuthApp() {
  host::Builder builder;
  builder.main_window(host::WindowConfig{.label = "main", .visible = false},
                      host::WebviewConfig{.label = "main", .url = "/index.html"});
  commands::register_commands(builder);
  builder.permissions(context::main_webview_permissions());
  // The application shares these objects with the fixture, so a test can change or inspect them
  // while it runs. The driver is the last member declared and therefore goes first, before the
  // states and the home.
  builder.manage(state).manage(diagnostics);
  auto started = host::headless::HeadlessDriver::start(std::move(builder));
  if (!started) throw std::runtime_error(started.error());
  driver = std::move(started).value();
}

host::IpcAnswer AuthApp::invoke(const std::string& command) { return driver->invoke(command); }

}  // namespace rorer_edazuri::testkit
