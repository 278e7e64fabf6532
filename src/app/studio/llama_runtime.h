#pragma once
// The llama.cpp runtime of a managed install, as the install fingerprint describes it: where its
// folder lies (an override variable, a managed studio root's own runtime, or the studio home's)
// and a summary of what that folder holds, so that a rebuilt or replaced runtime changes the
// fingerprint. Only one folder level is ever listed and links are never followed.

#include <filesystem>
#include <optional>
#include <string>

#include "app/backend/child_environment.h"
#include "platform/venv_layout.h"

namespace rorer_edazuri::preflight::managed {

namespace fs = std::filesystem;

// Whether a folder is the root of a managed studio (a studio.conf, a native launcher, or a
// launcher script of the managed kind).
bool is_managed_studio_root(const fs::path& root, const platform::VenvLayout& layout = platform::native_venv_layout());
// The studio's master root recorded in share/.vozev-master-root, when it is the root itself or one
// of its ancestors.
std::optional<fs::path> read_master_root(const fs::path& root);
// "files:bytes:links:0:namesum" of one folder's entries, links not followed; nothing when the
// folder cannot be listed.
std::optional<std::string> describe_runtime_dir(const fs::path& folder);
// Where the llama.cpp runtime of the environment folder `env_root` lies: the override variable,
// a managed studio root's own runtime, or the studio home's.
std::optional<fs::path> locate_llama_runtime(const fs::path& env_root, const process::EnvContext& context,
                                             const platform::VenvLayout& layout = platform::native_venv_layout());
// The runtime summary of a located folder; nothing when neither its build folder nor itself can
// be listed.
std::optional<std::string> summarize_llama_runtime(const fs::path& runtime,
                                                   const platform::VenvLayout& layout = platform::native_venv_layout());

}  // namespace rorer_edazuri::preflight::managed
