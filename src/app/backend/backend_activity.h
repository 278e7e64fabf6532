#pragma once
// Before the application changes the managed environment (an install, a backend update, a
// repair) it must know that no backend of this install runs that the change would pull the ground
// from under: one started from a terminal, one owned by another instance of the desktop app, or
// one whose install cannot be told while a live process of this install is recorded for its
// port. The check answers nothing when the change may go ahead, else one sentence naming the port.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/backend/backend_state.h"
#include "app/backend/preflight_backend.h"
#include "app/backend/process_identity.h"
#include "base/result.h"

namespace rorer_edazuri::backend_activity {

inline constexpr std::string_view kLogTarget = "rorer_edazuri::backend_activity";

// What a process id found in a pid record is now.
enum class RecordedProcessVerdict { not_live, inside_studio, managed_interpreter, elsewhere, image_unknown };

// The looks at a live process the verdict takes; the system's by default, a table in tests.
struct ProcessProbes {
  std::function<bool(std::uint32_t)> is_running;
  std::function<std::optional<double>(std::uint32_t)> start_time;
  std::function<std::optional<std::string>(std::uint32_t)> identity_text;
  std::function<process_identity::InterpreterCheck(std::uint32_t)> runs_managed_interpreter;
};
// The probes of this machine, judging images against the given studio folder.
ProcessProbes system_probes(const std::filesystem::path& studio);

// Not running, or running but not the recorded process (start time more than 1 s away, or another
// identity), is `not_live`; otherwise where its image lies.
RecordedProcessVerdict judge_recorded_process(std::uint32_t pid, const process_identity::ProcessIdentity& record,
                                              const ProcessProbes& probes);

// A live backend of this install recorded in the studio folder for `port`: its process id. A
// "studio-<port>-<pid>.pid" record counts unless its process is gone, not the recorded one, or
// runs elsewhere; studio.pid counts only for a process with no port record of its own whose image
// is inside the studio or is the managed interpreter.
std::optional<std::uint32_t> recorded_live_backend(const std::filesystem::path& studio, std::uint16_t port,
                                                   const ProcessProbes& probes);

// The findings of the port scan, judged in order: the first blocking one gives the sentence.
// `recorded_live` answers the pid-record test for a port whose install cannot be told.
using RecordedLive = std::function<std::optional<std::uint32_t>(std::uint16_t port)>;
std::optional<std::string> blocking_sentence(const std::vector<preflight::backend::BackendPortVerdict>& findings,
                                             const RecordedLive& recorded_live);

// The whole check: scans the usual backend ports (leaving out `skipped_ports`, the caller's own
// backend) and judges what answers. Nothing, or the sentence for the user.
std::optional<std::string> local_backend_blocks_mutation(const std::vector<std::uint16_t>& skipped_ports);

// Whether the application holds a backend (spawned or adopted); the port it is known on (an
// adopted backend's own, a spawned one's validated port). Both fail only on a poisoned lock.
base::Result<bool> backend_is_held(BackendProcess& state);
base::Result<std::optional<std::uint16_t>> backend_known_port(BackendProcess& state);

}  // namespace rorer_edazuri::backend_activity
