/*
 * Prepares the environment of child processes that may run in another folder than this one.
 * Variables that hold paths are expanded and, where relative, rewritten against the current
 * folder, so that they name the same place in the child. relative_path_env_overrides works out the
 * changes from an EnvContext without applying them. apply_studio_home_env puts them on a command,
 * and managed_child_env does the same calculation only to report what would fail. The changes are
 * complete before the first is applied, so an error leaves the command as it was.
 */
#include "app/backend/child_environment.h"

#include <algorithm>

#include "app/backend/managed_executable.h"
#include "app/studio_home/studio_home.h"
#include "base/text.h"
#include "platform/environment.h"
#include "platform/known_folders.h"

namespace rorer_edazuri::process {

// Variables that hold a single path. They are handled in this order, and the first one that cannot
// be resolved ends the whole calculation with its error.
const std::vector<std::string> kRelativePathEnvVars = {
    "VOZEV_HOME", "VOZEV_STUDIO_HOME", "STUDIO_HOME",
    "VOZEV_STUDIO_DOCUMENTS_HOME", "VOZEV_STUDIO_PROJECTS_HOME", "VOZEV_STUDIO_SANDBOX_HOME", "STUDIO_LOCAL_REPO",
    "VOZEV_LLAMA_CPP_PATH", "VOZEV_LLAMA_CPP_SCRIPTS_DIR", "VOZEV_SD_CPP_PATH", "VOZEV_WHISPER_CPP_PATH",
    "VOZEV_AUDIO_CPP_PATH", "LLAMA_SERVER_PATH", "WHISPER_SERVER_PATH", "AUDIOCPP_SERVER_PATH", "SD_CLI_PATH",
    "SD_SERVER_PATH", "LLAMA_ARG_MODEL", "LLAMA_ARG_MMPROJ", "LLAMA_ARG_MODEL_DRAFT", "LLAMA_ARG_SPEC_DRAFT_MODEL",
    "AMDGPU_ASIC_ID_TABLE_PATH", "VLLM_CACHE_ROOT", "GGML_BACKEND_PATH", "CUDA_PATH", "HIP_PATH", "HIP_PATH_57",
    "ROCM_PATH",
    "MLX_HOSTFILE", "MLX_IBV_DEVICES",
    "OLLAMA_MODELS", "DG_VISUAL_BIN", "VOZEV_DG_SHIM", "VOZEV_COMPILE_LOCATION", "TORCHINDUCTOR_CACHE_DIR",
    "TORCH_EXTENSIONS_DIR", "TORCH_HOME", "TRITON_HOME", "TRITON_CACHE_DIR", "TRITON_DUMP_DIR", "CUDA_CACHE_PATH",
    "MPLCONFIGDIR", "NUMBA_CACHE_DIR", "DATA_DESIGNER_HOME", "DATA_DESIGNER_MANAGED_ASSETS_PATH",
    "VOZEV_DIFFUSION_COMPILE_CACHE_DIR", "VOZEV_DIFFUSION_COND_CACHE_DIR", "HF_HOME", "HF_HUB_CACHE",
    "HUGGINGFACE_HUB_CACHE", "HF_XET_CACHE", "HF_DATASETS_CACHE", "HF_ASSETS_CACHE", "HF_MODULES_CACHE",
    "HF_TOKEN_PATH", "UV_CACHE_DIR", "TRANSFORMERS_CACHE", "SENTENCE_TRANSFORMERS_HOME", "XDG_CACHE_HOME",
    "XDG_CONFIG_HOME", "XDG_DATA_HOME", "VOZEV_STUDIO_CHILD_RECORD", "VOZEV_LLAMA_INSTALLER", "CUDA_HOME",
    "CUDA_ROOT"};
// Variables that hold several paths, divided by a semicolon in Windows style and a colon
// otherwise; each entry is resolved by itself.
const std::vector<std::string> kRelativePathListEnvVars = {"VOZEV_ALLOW_LOCAL_PREQUANT_PATH", "CUDA_RUNTIME_DLL_DIR",
                                                           "PYTHONPATH"};
// Only these have their $ and % references expanded. Each is also in kRelativePathEnvVars, and has
// to be: a name added here alone would not be looked at.
const std::vector<std::string> kExpandedPathEnvVars = {"HF_HOME", "HF_HUB_CACHE", "HF_TOKEN_PATH", "XDG_CACHE_HOME",
                                                       "HF_ASSETS_CACHE", "HUGGINGFACE_HUB_CACHE",
                                                       "SENTENCE_TRANSFORMERS_HOME"};
// Passed as own_names: these are left out of the rewriting and then removed from the child, so a
// bad value in one of them cannot make the launch fail.
const std::vector<std::string> kStudioHomeEnvVars = {"VOZEV_HOME", "VOZEV_STUDIO_HOME", "STUDIO_HOME", "VOZEV_PORTABLE",
                                                     "STUDIO_LOCAL_REPO"};
// Has PYTHONPATH where the list above has STUDIO_LOCAL_REPO, so with this one PYTHONPATH is
// removed and STUDIO_LOCAL_REPO is rewritten.
const std::vector<std::string> kUpdateStudioHomeEnvVars = {"VOZEV_HOME", "VOZEV_STUDIO_HOME", "STUDIO_HOME",
                                                           "VOZEV_PORTABLE", "PYTHONPATH"};

namespace {

// The longest value allowed: both length checks below accept 32766 bytes and refuse 32767.
constexpr std::size_t kMaxEnvValueBytes = 32766;

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_separator(char c, PathStyle style) { return c == '/' || (style == PathStyle::Windows && c == '\\'); }

char list_separator(PathStyle style) { return style == PathStyle::Windows ? ';' : ':'; }

// A dash belongs to a bare name, so "$A-b" looks up "A-b"; braces are needed to end the name
// sooner.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A value that is not valid UTF-8 is treated as unset, so it is neither rewritten nor reported.
std::optional<std::string> valid_env(const char* name) {
  auto value = platform::environment_variable(name);
  if (!value || !base::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::string trimmed(std::string_view text) { return std::string(base::trim(text)); }

}  // namespace

EnvContext process_env_context() {
  EnvContext context;
  std::error_code ec;
  auto current = std::filesystem::current_path(ec);
  // If the current folder cannot be read, current_dir stays empty, which sends
  // relative_path_env_overrides into its pass that only checks.
  if (!ec) context.current_dir = current.string();
  if (auto home = valid_env("HOME")) {
    context.home = home;
  } else if (auto profile = platform::profile_dir()) {
    context.home = profile->string();
  }
  context.user = valid_env("USER");
  context.style = PathStyle::Posix;
  context.lookup = [](const std::string& name) { return valid_env(name.c_str()); };
  return context;
}

// With home "/home/me" and user "me", "~/x" gives "/home/me/x" and "~you/x" gives "/home/you/x".
// Text that does not begin with a tilde comes back unchanged.
std::string expand_tilde(std::string_view value, std::string_view home, const std::optional<std::string>& user) {
  if (value.empty() || value[0] != '~') return std::string(value);
  std::size_t k = value.find_first_of("/\\", 1);
  if (k == std::string_view::npos) k = value.size();
  std::string_view name = value.substr(1, k - 1);
  std::string_view rest = value.substr(k);
  std::string home_text = base::utf8_lossy(home);
  if (name.empty()) return home_text + std::string(rest);
  if (user && name == *user) return home_text + std::string(rest);
  if (user) {
    std::size_t last = home_text.find_last_of("/\\");
    // Another user's home is taken to lie beside this one, but only if the last part of home is
    // the user's own name; otherwise that pattern does not hold and the text is kept.
    if (last != std::string::npos && home_text.substr(last + 1) == *user) {
      return home_text.substr(0, last + 1) + std::string(name) + std::string(rest);
    }
  }
  return std::string(value);
}

// Makes one pass from left to right and does not look again at text it has inserted. With A set to
// "/data", "$A/x", "${A}/x" and "%A%/x" all give "/data/x", while "$$A" gives "$A".
std::string expand_env_refs(std::string_view x, const EnvContext& context) {
  auto lookup = [&](const std::string& name) -> std::optional<std::string> {
    return context.lookup ? context.lookup(name) : std::nullopt;
  };
  std::string out;
  std::size_t i = 0;
  // A reference from `at` whose name starts `skip` characters in and ends before `close`: replaced
  // by the value when set, kept as written when not. Without its closing character the rest of the
  // text is copied unchanged and the pass ends (false).
  auto closed_reference = [&](std::size_t at, std::size_t skip, char close_char) {
    // On success this moves i past the closing character; on failure i stays put, and the caller
    // has to leave the loop or the same text would be read again.
    std::size_t close = x.find(close_char, at + skip);
    if (close == std::string_view::npos) {
      out += x.substr(at);
      return false;
    }
    auto value = lookup(std::string(x.substr(at + skip, close - at - skip)));
    out += value ? *value : std::string(x.substr(at, close - at + 1));
    i = close + 1;
    return true;
  };
  while (i < x.size()) {
    char c = x[i];
    if (c == '%') {
      if (i + 1 < x.size() && x[i + 1] == '%') {
        out += '%';
        i += 2;
        continue;
      }
      if (!closed_reference(i, 1, '%')) break;
    } else if (c == '$') {
      if (i + 1 < x.size() && x[i + 1] == '$') {
        out += '$';
        i += 2;
      } else if (i + 1 < x.size() && x[i + 1] == '{') {
        if (!closed_reference(i, 2, '}')) break;
      } else {
        std::size_t end = i + 1;
        while (end < x.size() && is_name_char(x[end])) ++end;
        // No name follows, so the dollar sign is an ordinary character and is copied alone.
        if (end == i + 1) {
          out += '$';
          ++i;
          continue;
        }
        std::string name(x.substr(i + 1, end - i - 1));
        auto value = lookup(name);
        out += value ? *value : std::string(x.substr(i, end - i));
        i = end;
      }
    } else if (c == '\'') {
      // Text in single quotes is copied with its quotes and nothing in it is expanded. A quote
      // without a partner ends the expansion, and the rest is copied as it stands.
      std::size_t close = x.find('\'', i + 1);
      if (close == std::string_view::npos) {
        out += x.substr(i);
        break;
      }
      out += x.substr(i, close - i + 1);
      i = close + 1;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// Has three results: a text to use, an empty optional that tells the caller to leave the variable
// as it is, or an error. A name outside kExpandedPathEnvVars gets its value back untouched.
base::Result<std::optional<std::string>> expand_cache_path_value(const std::string& name, std::string_view value,
                                                                 const EnvContext& context) {
  if (!contains(kExpandedPathEnvVars, name)) return std::optional<std::string>(std::string(value));
  std::string e1 = expand_env_refs(value, context);
  // The second pass finds values that would change again if a reader expanded them once more. With
  // A set to "$B" and B to "/d", "$A" gives first "$B" and then "/d", so the two differ.
  std::string e2 = expand_env_refs(e1, context);
  if (e2 == e1) return std::optional<std::string>(e1);
  // The text is already anchored at a root and does not depend on the current folder, so the
  // variable can stay as written. A relative text that still changes has no single meaning and is
  // refused.
  if (is_absolute_path_text(e1, context.style)) return std::optional<std::string>();
  return base::err(name + " does not expand to one folder");
}

// In Windows style "C:\x", "C:/x" and "\\host\share" are absolute, but "C:x" and "\x" are not,
// because they still depend on the current drive or folder.
bool is_absolute_path_text(std::string_view x, PathStyle style) {
  if (style == PathStyle::Posix) return !x.empty() && x[0] == '/';
  if (base::ascii_lower(x.substr(0, std::min<std::size_t>(x.size(), 8))) == "\\\\?\\unc\\") return true;
  std::string_view rest = x;
  // The verbatim prefix alone does not make a path absolute: what follows is judged by the same
  // rules, so "\\?\C:\x" passes through its "C:\x".
  if (rest.substr(0, 4) == "\\\\?\\") {
    rest = rest.substr(4);
    if (rest.size() < 2) return false;
  }
  if (rest.substr(0, 2) == "\\\\" || rest.substr(0, 2) == "//") return true;
  return rest.size() >= 3 && std::isalpha(static_cast<unsigned char>(rest[0])) && rest[1] == ':' &&
         (rest[2] == '\\' || rest[2] == '/');
}

// Tells paths from other values that the same variables can hold, so that a switch such as "TRUE"
// (compared without case) or a text beginning with a bracket or brace is not joined to a folder.
bool is_path_like_value(const std::string& name, std::string_view x) {
  if (name == "VOZEV_ALLOW_LOCAL_PREQUANT_PATH") {
    static const char* kSwitches[] = {"0", "1", "true", "false", "yes", "no", "on", "off"};
    std::string lower = base::ascii_lower(x);
    for (const char* word : kSwitches) {
      if (lower == word) return false;
    }
    return true;
  }
  if (name == "MLX_HOSTFILE" || name == "MLX_IBV_DEVICES") return x.empty() || (x[0] != '[' && x[0] != '{');
  return true;
}

// Expects a value that is_absolute_path_text has refused. In Windows style, with c at "C:\work",
// "\x" gives "C:\x", "C:x" gives "C:\work\x" and "D:x" gives "D:\x".
base::Result<std::string> resolve_relative_value(const std::string& c, const std::string& name, std::string_view x,
                                                 PathStyle style) {
  if (style == PathStyle::Windows) {
    bool rooted = !x.empty() && (x[0] == '/' || x[0] == '\\');
    bool drive_relative = x.size() >= 2 && std::isalpha(static_cast<unsigned char>(x[0])) && x[1] == ':';
    if (rooted || drive_relative) {
      // What full-path resolution gives: the current drive for a rooted text, the current folder
      // for a text relative to the current drive, and that drive's root for another drive.
      bool has_drive = c.size() >= 2 && std::isalpha(static_cast<unsigned char>(c[0])) && c[1] == ':';
      if (rooted) {
        // A rooted text needs a drive letter, which a current folder such as a network share does
        // not have.
        if (!has_drive) return base::err(name + " names a path this machine cannot resolve");
        return c.substr(0, 2) + std::string(x);
      }
      if (has_drive && std::toupper(static_cast<unsigned char>(c[0])) == std::toupper(static_cast<unsigned char>(x[0]))) {
        std::string base_dir = c;
        if (!is_separator(base_dir.back(), style)) base_dir += '\\';
        return base_dir + std::string(x.substr(2));
      }
      return std::string(x.substr(0, 2)) + "\\" + std::string(x.substr(2));
    }
  }
  // The parts are only joined, not tidied: "../m" against "/work" gives "/work/../m".
  std::string joined = c;
  if (joined.empty() || !is_separator(joined.back(), style)) joined += style == PathStyle::Windows ? '\\' : '/';
  return joined + std::string(x);
}

// Compares text only, so a link or a different spelling of the same folder counts as different;
// that merely leads to rewriting that was not needed. "/a/" equals "/a", and a lone "/" keeps its
// separator.
bool same_dir(std::string_view a, std::string_view b, PathStyle style) {
  auto strip = [&](std::string_view t) {
    while (t.size() > 1 && is_separator(t.back(), style)) t.remove_suffix(1);
    return std::string(t);
  };
  return strip(a) == strip(b);
}

// Returns only the variables whose value must change, and sets none of them. A name in own_names
// is skipped, on the understanding that the caller removes it from the child.
base::Result<Overrides> relative_path_env_overrides(const std::string& working_dir,
                                                    const std::vector<std::string>& own_names,
                                                    const EnvContext& context) {
  const auto& c = context.current_dir;
  const auto& h = context.home;
  auto value_of = [&](const std::string& name) { return context.lookup ? context.lookup(name) : std::nullopt; };
  Overrides overrides;
  // The child will start where this process already is, so relative values keep their meaning.
  if (c && same_dir(working_dir, *c, context.style)) return overrides;

  if (c) {
    for (const auto& name : kRelativePathEnvVars) {
      if (contains(own_names, name)) continue;
      auto raw = value_of(name);
      if (!raw) continue;
      std::string v = trimmed(*raw);
      // The tilde is replaced before the references, so a tilde that comes out of a variable's
      // value stays as it is.
      std::string expanded = h ? expand_tilde(v, *h, context.user) : v;
      auto r = expand_cache_path_value(name, expanded, context);
      if (!r) return std::move(r).take_error();
      if (!r->has_value()) continue;
      const std::string& value = **r;
      if (value.empty()) continue;
      if (is_absolute_path_text(value, context.style)) {
        // An absolute path is passed on if expansion changed it. The comparison is with the
        // trimmed text, so blanks around the value alone cause no override.
        if (value != v) overrides.emplace_back(name, value);
        continue;
      }
      if (!is_path_like_value(name, value)) continue;
      auto resolved = resolve_relative_value(*c, name, value, context.style);
      if (!resolved) {
        // For this one variable an unresolvable value is not worth failing the launch: it is left
        // as it stands.
        if (name == "STUDIO_LOCAL_REPO") continue;
        return std::move(resolved).take_error();
      }
      if (resolved->size() > kMaxEnvValueBytes) {
        return base::err(name + " does not fit in an environment variable once it names its folder in full");
      }
      overrides.emplace_back(name, *resolved);
    }
    for (const auto& name : kRelativePathListEnvVars) {
      if (contains(own_names, name)) continue;
      auto raw = value_of(name);
      // A blank list is left alone, so an empty PYTHONPATH does not gain the current folder
      // through the rule for empty entries below.
      if (!raw || base::trim(*raw).empty()) continue;
      std::vector<std::string> entries;
      for (std::string_view piece : base::split(*raw, list_separator(context.style))) {
        std::string e = trimmed(piece);
        if (h && name != "PYTHONPATH") e = expand_tilde(e, *h, context.user);
        // Python reads an empty entry as the current folder, so it has to be spelled out: with
        // "/work" as the current folder, "a::b" becomes "/work/a:/work:/work/b". In the other
        // lists an empty entry stays empty.
        if (name == "PYTHONPATH" && e.empty()) {
          entries.push_back(*c);
        } else if (e.empty() || is_absolute_path_text(e, context.style) || !is_path_like_value(name, e)) {
          entries.push_back(e);
        } else {
          auto resolved = resolve_relative_value(*c, name, e, context.style);
          if (!resolved) return std::move(resolved).take_error();
          entries.push_back(base::utf8_lossy(*resolved));
        }
      }
      std::string joined;
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) joined += list_separator(context.style);
        joined += entries[i];
      }
      if (joined.size() >= kMaxEnvValueBytes + 1) {
        return base::err(name + " does not fit in an environment variable once each entry names its folder in full");
      }
      // Compared with the untrimmed original, so blanks removed around an entry are enough to
      // produce an override here.
      if (joined != *raw) overrides.emplace_back(name, joined);
    }
    return overrides;
  }

  // The current folder is gone: nothing can be re-anchored, so only check that nothing needs it.
  auto check = [&](const std::string& name, bool list) -> base::Status {
    // Goes through the values much as the pass above does but writes nothing: it succeeds if the
    // variable is unset or none of its entries depends on the lost folder.
    auto raw = value_of(name);
    if (!raw) return {};
    std::string v = trimmed(*raw);
    std::vector<std::string> entries;
    if (list) {
      for (std::string_view piece : base::split(v, list_separator(context.style))) entries.push_back(trimmed(piece));
    } else {
      entries.push_back(v);
    }
    for (const auto& entry : entries) {
      if (entry.empty()) {
        // ":/lib" fails here because its first entry means the lost folder, while a PYTHONPATH
        // that is wholly blank passes.
        if (name == "PYTHONPATH" && !v.empty()) {
          return base::err("PYTHONPATH names the directory it was written against, which is gone");
        }
        continue;
      }
      std::string e = h ? expand_tilde(entry, *h, context.user) : entry;
      auto r = expand_cache_path_value(name, e, context);
      if (!r) return std::move(r).take_error();
      if (!r->has_value()) continue;
      if (is_absolute_path_text(**r, context.style) || !is_path_like_value(name, **r)) continue;
      return base::err(name + " is relative and the directory it was written against is gone");
    }
    return {};
  };
  for (const auto& name : kRelativePathEnvVars) {
    if (contains(own_names, name)) continue;
    if (auto s = check(name, false); !s) return std::move(s).take_error();
  }
  for (const auto& name : kRelativePathListEnvVars) {
    if (contains(own_names, name)) continue;
    if (auto s = check(name, true); !s) return std::move(s).take_error();
  }
  // Still empty at this point: without a current folder, success only means that the variables can
  // be inherited as they are.
  return overrides;
}

bool differs_from_current_dir(const std::string& working_dir) {
  std::error_code ec;
  auto current = std::filesystem::current_path(ec);
  // If the current folder cannot be read it counts as different, so the child is given its working
  // folder explicitly.
  return ec || !same_dir(working_dir, current.string(), PathStyle::Posix);
}

void set_studio_home_env(platform::Command& command, const std::filesystem::path& path) {
  command.env("VOZEV_STUDIO_HOME", path.string());
}

void set_lease_secret_env(platform::Command& command, const std::string& secret) {
  command.env("VOZEV_STUDIO_NATIVE_PATH_LEASE_SECRET", secret);
}

// The order of the steps matters, because later ones replace what earlier ones set for the same
// name. All the checks come first.
base::Status apply_studio_home_env(platform::Command& command, const std::string& working_dir,
                                   const std::vector<std::string>& own_names) {
  auto overrides = relative_path_env_overrides(working_dir, own_names, process_env_context());
  if (!overrides) return std::move(overrides).take_error();
  for (const auto& [name, value] : *overrides) command.env(name, value);
  if (differs_from_current_dir(working_dir)) command.current_dir(working_dir);
  // Must come before the studio home is set below: VOZEV_STUDIO_HOME can be among the removed
  // names, and the custom folder would be lost if the removal came later.
  for (const auto& name : own_names) command.env_remove(name);
  if (auto profile = platform::profile_dir()) {
    if (auto custom = studio_home::read_custom_studio_home(*profile)) set_studio_home_env(command, *custom);
  }
  command.env("RORER_EDAZURI_MANAGED", "1");
  return {};
}

base::Status managed_cli_context(platform::Command& command, const std::string& working_dir) {
  return apply_studio_home_env(command, working_dir, kStudioHomeEnvVars);
}

// For callers without a working folder of their own: it resolves one first, and fails before
// touching the command if there is none.
base::Status apply_managed_cli_env(platform::Command& command) {
  auto dir = resolve_working_directory();
  if (!dir) return std::move(dir).take_error();
  return apply_studio_home_env(command, dir->string(), kStudioHomeEnvVars);
}

// Sets only the program and its arguments; the environment and working folder are added by
// apply_managed_cli_env or managed_cli_context.
base::Result<platform::Command> managed_cli_command(const std::filesystem::path& executable,
                                                    const std::vector<std::string>& args) {
  auto launch = build_python_launch(executable, args, false);
  if (!launch) return std::move(launch).take_error();
  platform::Command command(launch->program);
  command.args(launch->args);
  return command;
}

// A trial run of what apply_managed_cli_env does first, with the overrides thrown away. The two
// failures have separate types, so a caller can tell a missing working folder from a bad path
// variable.
ManagedChildEnv managed_child_env() {
  auto dir = resolve_working_directory();
  if (!dir) return WorkingDirectoryProblem{dir.error()};
  auto overrides = relative_path_env_overrides(dir->string(), kStudioHomeEnvVars, process_env_context());
  if (!overrides) return PathSettingProblem{overrides.error()};
  return ManagedChildEnvReady{};
}

}  // namespace rorer_edazuri::process
