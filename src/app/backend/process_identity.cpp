/*
 * Reads the pid and process-record files and compares what they say with the live system. One path
 * compares identities: read_process_record yields a boot-and-ticks text, a start time or nothing,
 * and identity_matches holds that against live values such as the text live_linux_identity builds.
 * The other compares programs: managed_interpreter_paths collects resolved interpreter paths, and
 * process_runs_managed_interpreter looks up a process's image and passes both to classify_image.
 * Missing data mostly yields a match or a managed answer rather than a foreign one. Nothing is
 * cached between calls.
 */
#include "app/backend/process_identity.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/process_table.h"
#include "platform/venv_layout.h"

namespace rorer_edazuri::process_identity {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  for (std::string_view line : base::split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
  }
  // Text ending in a line feed leaves an empty last piece after the split; dropping it makes
  // "a\nb\n" count as two lines, which matters to the line-count checks in read_process_record.
  if (!lines.empty() && lines.back().empty() && !text.empty() && text.back() == '\n') lines.pop_back();
  return lines;
}

// Unicode lower case is wider than ASCII, but the paths compared here differ at most in the
// letter case the file system chose; ASCII folding covers them.
std::string folded(const std::string& text) { return base::ascii_lower(text); }

void append_unique(std::vector<fs::path>& list, const fs::path& path) {
  for (const auto& p : list) {
    if (p == path) return;
  }
  list.push_back(path);
}

}  // namespace

std::optional<std::uint32_t> parse_pid_text(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  auto value = base::parse_u64(text);
  // The parse is 64 bits wide, so 4294967296 is refused here instead of wrapping to process id 0
  // in the cast.
  if (!value || *value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::optional<std::uint32_t> read_studio_pid(const fs::path& studio) {
  const fs::path file = studio / "studio.pid";
  auto read = base::read_small_file(file, {base::kMarkerFileLimit, base::Links::follow});
  if (!read) {
    log::warn(kLogTarget, "studio.pid names no backend: {}", read.error());
    return std::nullopt;
  }
  if (!read->has_value()) return std::nullopt;
  const std::string& text = **read;
  std::string_view line = std::string_view(text).substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = base::trim(line);
  // The backend may be between creating the file and writing it.
  if (line.empty() && base::trim(text).empty()) return std::nullopt;
  auto pid = parse_pid_text(line);
  if (!pid) log::warn(kLogTarget, "studio.pid names no backend: {} does not begin with a process id.", file.string());
  return pid;
}

// Line two holds a start time in seconds and line four, when present, a "linux:boot:ticks" text.
// The fourth line wins if it is well formed; otherwise the start time is used, and a record with
// neither gives NoIdentity.
ProcessIdentity read_process_record(const fs::path& path) {
  auto text = base::read_file(path);
  if (!text || !base::is_valid_utf8(*text)) return NoIdentity{};
  auto lines = lines_of(*text);
  if (lines.size() < 2) return NoIdentity{};
  if (lines.size() >= 4) {
    auto parts = base::split(base::trim(lines[3]), ':');
    if (parts.size() == 3 && parts[0] == "linux" && !parts[1].empty()) {
      std::string_view number = parts[2];
      if (!number.empty() && number[0] == '+') number.remove_prefix(1);
      if (auto value = base::parse_u64(number)) {
        // The text is rebuilt from the parsed number so that it equals what live_linux_identity
        // prints: "linux:abc:+42" becomes "linux:abc:42".
        return LinuxIdentity{"linux:" + std::string(parts[1]) + ":" + std::to_string(*value)};
      }
    }
  }
  std::string start(base::trim(lines[1]));
  if (start.empty()) return NoIdentity{};
  char* end = nullptr;
  double value = std::strtod(start.c_str(), &end);
  // The number must use up the whole line, so "12.5x" is rejected. The finite check matters
  // because strtod also accepts "inf" and "nan", which no live start time could ever match.
  if (end != start.c_str() + start.size() || !std::isfinite(value)) return NoIdentity{};
  return StartTime{value};
}

// Only the live value of the recorded kind is consulted, and a missing one counts as a match.
// Start times may differ by up to one second: 100.0 recorded matches 101.0 live but not 101.5.
// NoIdentity matches every process.
bool identity_matches(const ProcessIdentity& recorded, bool live_start_present, double live_start,
                      const std::optional<std::string>& live_identity) {
  if (auto* start = std::get_if<StartTime>(&recorded)) {
    return !live_start_present || std::fabs(live_start - start->seconds) <= 1.0;
  }
  if (auto* recorded_linux = std::get_if<LinuxIdentity>(&recorded)) return !live_identity || *live_identity == recorded_linux->text;
  return true;
}

ManagedInterpreters managed_interpreter_paths(const fs::path& studio) {
  ManagedInterpreters result;
  for (const char* name : {"vozev_studio", ".venv"}) {
    fs::path env = studio / name;
    std::error_code ec;
    // An environment that does not exist is skipped without setting base_missing; that flag is for
    // an existing one whose base interpreter cannot be found.
    if (!fs::is_directory(env, ec)) continue;
    for (const platform::VenvLayout* layout : {&platform::kPosixVenv, &platform::kWindowsVenv}) {
      // canonical fails for a path that does not exist, so trying both layouts keeps just the
      // interpreters that are present, with links resolved.
      fs::path resolved = fs::canonical(platform::venv_python(env, *layout), ec);
      if (!ec) append_unique(result.paths, resolved);
    }
    std::optional<std::string> home;
    std::optional<std::string> version;
    if (auto cfg = base::read_file(env / "pyvenv.cfg")) {
      for (std::string_view line : base::split(*cfg, '\n')) {
        auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string key(base::trim(line.substr(0, eq)));
        std::string value(base::trim(line.substr(eq + 1)));
        if (key == "home") home = value;
        if (key == "version_info") {
          auto parts = base::split(value, '.');
          // Only the first two parts count: "3.11.4" gives "3.11", which adds python3.11 and
          // python3.11.exe to the names tried below.
          if (parts.size() >= 2) version = std::string(parts[0]) + "." + std::string(parts[1]);
        }
      }
    }
    bool found = false;
    if (home) {
      std::vector<std::string> names = {"python.exe", "python3.exe", "python", "python3"};
      if (version) {
        names.push_back("python" + *version);
        names.push_back("python" + *version + ".exe");
      }
      for (const auto& n : names) {
        fs::path resolved = fs::canonical(fs::path(*home) / n, ec);
        if (ec) continue;
        found = true;
        append_unique(result.paths, resolved);
      }
    }
    // One environment without a resolvable base is enough to set this for the whole result, and
    // classify_image then never answers Foreign.
    if (!found) result.base_missing = true;
  }
  return result;
}

std::string strip_verbatim_prefix(const std::string& path) {
  std::string text = base::utf8_lossy(path);
  // The UNC form has to be tested first because the shorter prefix matches it too and would leave
  // "UNC\server\share" instead of "\\server\share".
  if (text.rfind("\\\\?\\UNC\\", 0) == 0) return "\\\\" + text.substr(8);
  if (text.rfind("\\\\?\\", 0) == 0) return text.substr(4);
  return text;
}

InterpreterCheck classify_image(const std::string& image, const fs::path& studio,
                                const ManagedInterpreters& interpreters) {
  // Component by component, with either separator, so both path forms compare the same way.
  auto components = [](const std::string& text) {
    std::vector<std::string> parts;
    // A leading separator becomes a component of its own, so the absolute "/a/b" and the relative
    // "a/b" stay different. Repeated separators add nothing.
    if (!text.empty() && (text[0] == '/' || text[0] == '\\')) parts.emplace_back("\\");
    std::string current;
    for (char c : text) {
      if (c == '/' || c == '\\') {
        if (!current.empty()) parts.push_back(folded(current));
        current.clear();
      } else {
        current += c;
      }
    }
    if (!current.empty()) parts.push_back(folded(current));
    return parts;
  };
  auto image_parts = components(base::utf8_lossy(image));
  auto studio_parts = components(base::utf8_lossy(studio.string()));
  // Whole components are compared, so "/opt/studio2/python" is not inside "/opt/studio", as a
  // plain text prefix test would claim.
  bool inside = studio_parts.size() <= image_parts.size() &&
                std::equal(studio_parts.begin(), studio_parts.end(), image_parts.begin());
  if (inside) return InterpreterCheck::InsideStudio;
  if (interpreters.base_missing) return InterpreterCheck::ManagedInterpreter;
  std::string wanted = folded(strip_verbatim_prefix(image));
  for (const auto& p : interpreters.paths) {
    if (folded(strip_verbatim_prefix(p.string())) == wanted) return InterpreterCheck::ManagedInterpreter;
  }
  return InterpreterCheck::Foreign;
}

InterpreterCheck process_runs_managed_interpreter(platform::ProcessId pid, const fs::path& studio,
                                                  const ManagedInterpreters& interpreters) {
  auto image = platform::process_image_path(pid);
  // A failed lookup is kept apart from Foreign, so callers can tell an unknown program from an
  // unrelated one.
  if (!image || !base::is_valid_utf8(image->string())) return InterpreterCheck::Uninspectable;
  return classify_image(image->string(), studio, interpreters);
}

// Start ticks count from boot, so the boot id is needed to tell equal counts from different boots
// apart. An empty result makes identity_matches accept a recorded Linux identity.
std::optional<std::string> live_linux_identity(platform::ProcessId pid) {
  auto boot = platform::boot_id();
  if (!boot) return std::nullopt;
  auto entry = platform::process_entry(pid);
  if (!entry) return std::nullopt;
  return "linux:" + *boot + ":" + std::to_string(entry->start_ticks);
}

}  // namespace rorer_edazuri::process_identity
