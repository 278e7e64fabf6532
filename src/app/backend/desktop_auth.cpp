#include "app/backend/desktop_auth.h"

#include <fmt/format.h>

#include "app/backend/auth_lock.h"
#include "app/backend/child_environment.h"
#include "app/backend/managed_executable.h"
#include "app/backend/preflight_backend.h"
#include "app/backend/runtime_lock.h"
#include "app/backend/signed_out_marker.h"
#include "app/studio_home/studio_home.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/known_folders.h"
#include "platform/pipe_reader.h"
#include "platform/process.h"

namespace rorer_edazuri::desktop_auth {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kProvisionFailedPrefix = "Desktop auth provisioning failed: ";
// Enough of the tool's complaint to explain a failure; the rest is dropped.
constexpr std::size_t kMaxProvisionStderr = 64 * 1024;

struct Target {
  std::uint16_t port = 0;
  bool discovered = false;
  // The process that must hold the port's listening socket, when we know which one it is.
  std::optional<std::uint32_t> backend_pid;
};

base::Error poisoned() { return base::err(std::string(process::kPoisonText)); }

// The secret goes only over a connection whose other end the system shows to be ours.
DesktopLoginResult send_secret(const Target& target, std::string_view secret) {
  return exchange_desktop_secret(target.port, secret, backend_client::Recipient{target.backend_pid},
                                 kAuthRequestTimeout);
}

std::optional<std::uint16_t> discover(const BackendDiscovery* discovery) {
  if (discovery != nullptr && discovery->discover) return discovery->discover();
  return discover_backend_port();
}

// The port of the backend we own or validated; a spawned child without a port yet is not ready.
base::Result<Target> resolve_port(BackendProcess& state, const BackendDiscovery* discovery) {
  {
    auto guard = state.data.lock();
    if (guard.was_poisoned()) return poisoned();
    if (auto* adopted = std::get_if<process::AdoptedBackend>(&guard->child)) {
      return Target{adopted->port, false, adopted->pid};
    }
    if (auto* spawned = std::get_if<process::SpawnedBackend>(&guard->child); spawned && spawned->port) {
      return Target{*spawned->port, false, spawned->pid};
    }
    if (std::holds_alternative<process::NoBackend>(guard->child) && guard->validated_port) {
      return Target{*guard->validated_port, false, std::nullopt};
    }
  }
  {
    auto guard = state.data.lock();
    if (!std::holds_alternative<process::NoBackend>(guard->child)) return base::err(std::string(kNotReadyText));
  }
  auto found = discover(discovery);
  if (!found) return base::err(std::string(kNotReadyText));
  auto guard = state.data.lock();
  if (guard.was_poisoned()) return poisoned();
  if (!guard->validated_port) guard->validated_port = *found;
  return Target{*found, true, std::nullopt};
}

// The secret of this attempt: nothing when the file is missing or unreadable (the next attempt
// provisions a new one), or the error that ends the run.
base::Result<std::optional<std::string>> read_attempt_secret() {
  if (!platform::profile_dir()) return base::err(std::string(kNoHomeDirectory));
  auto read = desktop_backend_owner::read_desktop_secret();
  if (!read) {
    log::warn(kLogTarget, "Desktop auth: ignoring unreadable auth secret: {}", read.error());
    return std::optional<std::string>();
  }
  return std::move(read).value();
}

// A tool that echoes the secret in its complaint must not carry it into an error text.
std::string without_secret(std::string text) {
  auto secret = desktop_backend_owner::read_desktop_secret();
  if (!secret || !secret->has_value() || (*secret)->empty()) return text;
  const std::string& s = **secret;
  for (std::size_t at = text.find(s); at != std::string::npos; at = text.find(s, at)) {
    text.replace(at, s.size(), "[redacted]");
  }
  return text;
}

}  // namespace

std::optional<fs::path> auth_file_path(std::string_view name) {
  auto profile = platform::profile_dir();
  if (!profile) return std::nullopt;
  return auth_file_path(*profile, name);
}

std::optional<std::uint16_t> discover_backend_port() {
  // Only a backend of this install that we may attach to is used; every other verdict leaves the
  // backend alone.
  auto verdict = preflight::backend::run_backend_preflight({});
  if (verdict.kind != preflight::backend::BackendVerdictKind::attachable) return std::nullopt;
  return verdict.port;
}

base::Status provision_desktop_secret() {
  auto executable = process::resolve_backend_binary();
  if (!executable) return base::err("Vozev binary not found. Please install Vozev first.");
  auto fail = [](const std::string& text) { return base::err(std::string(kProvisionFailedPrefix) + text); };
  auto command = process::managed_cli_command(*executable, {"studio", "provision-desktop-auth"});
  if (!command) return fail(command.error());
  command->stdout_mode(platform::Stdio::Null).stderr_mode(platform::Stdio::Pipe).stdin_mode(platform::Stdio::Inherit);
  // A group of its own, so that an overrunning tool can be ended with everything it started.
  command->new_process_group();
  if (auto env = process::apply_managed_cli_env(*command); !env) return fail(env.error());
  command->env_remove("VOZEV_STUDIO_HOME");
  command->env_remove("STUDIO_HOME");
  if (auto profile = platform::profile_dir()) {
    if (auto custom = studio_home::read_custom_studio_home(*profile)) {
      command->env("VOZEV_STUDIO_HOME", custom->string());
    }
  }

  base::Result<platform::Child> child = base::err("");
  {
    auto lock = process::acquire_runtime_lock();
    if (!lock) return fail(lock.error());
    // The lock covers the start only: an installer may take it while the tool runs.
    child = platform::spawn(*command);
  }
  if (!child) return fail(child.error());

  // The limit is read as the wait goes on (it is constant in use; a test shortens it once the tool
  // has shown that it started), in short slices of waiting.
  auto started = std::chrono::steady_clock::now();
  auto deadline = [&] { return started + kProvisionLimit.get(); };
  auto slice = [&] { return std::min(deadline(), std::chrono::steady_clock::now() + std::chrono::milliseconds(100)); };
  std::string stderr_text;
  platform::PipeReader err_pipe(child->take_stderr());
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < deadline()) {
    ended = err_pipe.read_until(slice(), stderr_text, kMaxProvisionStderr);
  }
  std::optional<platform::ExitStatus> status;
  while (ended && !status && std::chrono::steady_clock::now() < deadline()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(slice() - std::chrono::steady_clock::now());
    auto waited = child->wait_for(std::max(left, std::chrono::milliseconds(0)));
    if (!waited) return fail(waited.error());
    status = *waited;
  }
  if (!status) {
    // Left running, it could still write a secret after we gave up, or hold the studio's files.
    platform::kill_process_tree(child->pid());
    (void)child->wait_for(std::chrono::milliseconds(0));
    return base::err(std::string(kProvisionTimedOutText));
  }
  if (!status->success()) {
    return fail(without_secret(std::string(base::trim(base::utf8_lossy(stderr_text)))));
  }
  return {};
}

base::Result<DesktopAuthResponse> authenticate_desktop(BackendProcess& state, DiagnosticsSnapshot& diagnostics,
                                                       const BackendDiscovery* discovery) {
  auto held = state.auth_lock.acquire();
  if (!held) return std::move(held).take_error();

  auto marker = signed_out_marker_path();
  if (!marker) return std::move(marker).take_error();
  if (signed_out_marker_present(*marker)) return DesktopAuthResponse(SignedOut{});

  auto resolved = resolve_port(state, discovery);
  if (!resolved) return std::move(resolved).take_error();
  Target target = *resolved;
  if (target.discovered) diagnostics::state::mark_backend_attached_external(diagnostics, target.port);

  for (int attempt = 1;; ++attempt) {
    if (attempt > 2) return base::err(std::string(kGiveUpText));
    if (attempt == 2) {
      log::info(kLogTarget, "Desktop auth: provisioning local desktop secret");
      if (auto provisioned = provision_desktop_secret(); !provisioned) return std::move(provisioned).take_error();
    }
    auto secret = read_attempt_secret();
    if (!secret) return std::move(secret).take_error();
    if (!secret->has_value()) continue;
    // The backend's lines that echo it, from now on, are stored without it.
    state.known_secrets.remember(**secret);

    log::info(kLogTarget, "Desktop auth: exchanging desktop secret");
    DesktopLoginResult result = send_secret(target, **secret);

    if (auto* failed = std::get_if<Failed>(&result)) {
      if (failed->kind == DesktopLoginFailureKind::Other || target.discovered) return base::err(failed->message);
      // The port came from our state and no longer serves: look once for where the backend went.
      {
        auto guard = state.data.lock();
        if (guard.was_poisoned()) return poisoned();
        if (!std::holds_alternative<process::NoBackend>(guard->child)) return base::err(failed->message);
      }
      auto found = discover(discovery);
      if (!found || *found == target.port) return base::err(failed->message);
      {
        auto guard = state.data.lock();
        if (guard.was_poisoned()) return poisoned();
        guard->validated_port = *found;
      }
      target = Target{*found, true, std::nullopt};
      result = send_secret(target, **secret);
      if (auto* again = std::get_if<Failed>(&result)) return base::err(again->message);
    }
    if (target.discovered) diagnostics::state::mark_backend_attached_external(diagnostics, target.port);
    if (auto* answered = std::get_if<Answered>(&result)) return std::move(answered->response);
    // Rejected: the secret is dropped and the next attempt provisions a new one.
  }
}

base::Result<DesktopAuthResponse> authenticate(BackendProcess& state, DiagnosticsSnapshot& diagnostics,
                                               const BackendDiscovery* discovery) {
  auto result = authenticate_desktop(state, diagnostics, discovery);
  if (result) return result;
  std::optional<std::uint16_t> port;
  {
    auto guard = state.data.lock();
    if (!guard.was_poisoned()) port = guard->validated_port;
  }
  std::string recorded = diagnostics::truncate_text(result.error(), 4096);
  {
    auto guard = diagnostics.data.lock();
    diagnostics::state::record_auth_failure(*guard, "desktop_auth", std::move(recorded), port);
  }
  return result;
}

}  // namespace rorer_edazuri::desktop_auth
