#pragma once
// Preparing a child of the managed environment: it runs in a working folder that is usually not
// ours, so inherited path variables written relative to our folder, starting with "~" or holding
// variable references are re-anchored to name the same folders from there. The child is told
// which studio home to use and that the desktop application manages it.
//
// The text rules are pure functions over a context (current folder, home, user, environment and
// the path style), so the Windows forms and the POSIX forms are both tested as they are.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "platform/process.h"

namespace rorer_edazuri::process {

enum class PathStyle { Windows, Posix };

struct EnvContext {
  std::optional<std::string> current_dir;
  std::optional<std::string> home;   // for "~"
  std::optional<std::string> user;   // for "~user"
  PathStyle style = PathStyle::Posix;
  std::function<std::optional<std::string>(const std::string&)> lookup;  // the environment
};

using Overrides = std::vector<std::pair<std::string, std::string>>;

extern const std::vector<std::string> kRelativePathEnvVars;
extern const std::vector<std::string> kRelativePathListEnvVars;
extern const std::vector<std::string> kExpandedPathEnvVars;
extern const std::vector<std::string> kStudioHomeEnvVars;
extern const std::vector<std::string> kUpdateStudioHomeEnvVars;

// The context of this process: its current folder, HOME (USERPROFILE on Windows), USER.
EnvContext process_env_context();

std::string expand_tilde(std::string_view value, std::string_view home, const std::optional<std::string>& user);
std::string expand_env_refs(std::string_view text, const EnvContext& context);
// The value after reference expansion, std::nullopt for "leave the inherited value", or an error.
base::Result<std::optional<std::string>> expand_cache_path_value(const std::string& name, std::string_view value,
                                                                 const EnvContext& context);
bool is_absolute_path_text(std::string_view text, PathStyle style);
bool is_path_like_value(const std::string& name, std::string_view value);
base::Result<std::string> resolve_relative_value(const std::string& current_dir, const std::string& name,
                                                 std::string_view value, PathStyle style);
bool same_dir(std::string_view a, std::string_view b, PathStyle style);

base::Result<Overrides> relative_path_env_overrides(const std::string& working_dir,
                                                    const std::vector<std::string>& own_names,
                                                    const EnvContext& context);

bool differs_from_current_dir(const std::string& working_dir);
base::Status apply_studio_home_env(platform::Command& command, const std::string& working_dir,
                                   const std::vector<std::string>& own_names);
base::Status managed_cli_context(platform::Command& command, const std::string& working_dir);
base::Status apply_managed_cli_env(platform::Command& command);
base::Result<platform::Command> managed_cli_command(const std::filesystem::path& executable,
                                                    const std::vector<std::string>& args);

struct ManagedChildEnvReady {};
struct WorkingDirectoryProblem {
  std::string text;
};
struct PathSettingProblem {
  std::string text;
};
using ManagedChildEnv = std::variant<ManagedChildEnvReady, WorkingDirectoryProblem, PathSettingProblem>;
ManagedChildEnv managed_child_env();

void set_studio_home_env(platform::Command& command, const std::filesystem::path& path);
void set_lease_secret_env(platform::Command& command, const std::string& secret);

}  // namespace rorer_edazuri::process
