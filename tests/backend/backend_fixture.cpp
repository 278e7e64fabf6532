#include "backend/backend_fixture.h"

#include "app/backend/backend_client.h"
#include "support/process_helpers.h"

namespace rorer_edazuri::testkit {

PreviousBackend start_previous_backend(BackendApp& app, const std::string& faults) {
  std::uint16_t port = free_loopback_port();
  auto id = desktop_backend_owner::load_or_create_install_id(
      desktop_backend_owner::install_id_path(app.home.home()), true);
  std::string token = desktop_backend_owner::new_owner_token();
  platform::Command command(standin_python(app.home.studio_home()));
  command.arg("-c").arg("import sys; from vozev import app; sys.exit(app())");
  command.args(process::backend_arguments(port)).stdout_mode(platform::Stdio::Null).new_process_group();
  desktop_backend_owner::apply_owner_env(command, token);
  command.env("STUDIO_STANDIN_FAULTS", faults);
  auto child = platform::spawn(command);
  if (!child) throw std::runtime_error(child.error());
  // The record names the child's pid, so it can only be written after the spawn.
  auto ownership = desktop_backend_owner::write_spawn_metadata(token, **id, port, 9, child->pid());
  if (!ownership) throw std::runtime_error(ownership.error());
  // A venv's interpreter can be slow to start on a loaded machine.
  if (!eventually([&] { return backend_client::port_accepts_connections(port); }, std::chrono::seconds(60))) {
    throw std::runtime_error("the earlier run's backend never listened");
  }
  return PreviousBackend{std::move(*child), *ownership, port};
}

}  // namespace rorer_edazuri::testkit
