#include "app/studio/staged_update.h"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>

#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "platform/process.h"

namespace rorer_edazuri::staged_update {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> g_quarantine_counter{0};

struct RuntimeEntry {
  std::string_view name;
  bool beside_studio;  // lives in the studio's parent folder
};
constexpr std::array<RuntimeEntry, 8> kRuntimeEntries = {{{"node", true},
                                                          {"llama.cpp", true},
                                                          {"whisper.cpp", true},
                                                          {"audio.cpp", true},
                                                          {"vozev_studio", false},
                                                          {".venv_t5_530", false},
                                                          {".venv_t5_550", false},
                                                          {".venv_t5_510", false}}};

bool exists_followed(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// previous_entries of PENDING.json; nothing when the file counts as absent.
std::optional<std::vector<std::string>> read_pending(const fs::path& file) {
  // Written by the studio's updater, not by us: a link is followed, but only a regular file of
  // record size is read.
  auto text = base::read_small_file(file, {base::kRecordFileLimit, base::Links::follow});
  if (!text) {
    log::warn(kLogTarget, "[staged-update] {}; it counts as absent", text.error());
    return std::nullopt;
  }
  if (!text->has_value() || !base::is_valid_utf8(**text)) return std::nullopt;
  auto doc = base::parse_json_strict(base::trim(**text));
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("previous_entries");
  if (it == doc->end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& item : *it) {
    if (!item.is_string()) return std::nullopt;
    names.push_back(item.get<std::string>());
  }
  return names;
}

base::Status move_runtime_entry(const fs::path& from, const fs::path& to, std::vector<std::pair<fs::path, fs::path>>& undo) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return base::err(fmt::format("{} -> {}: {}", from.string(), to.string(), ec.message()));
  undo.emplace_back(from, to);
  return {};
}

base::Status restore(const fs::path& studio, const fs::path& prev, const std::optional<std::vector<std::string>>& pending) {
  std::vector<std::string> wanted;
  if (pending && !pending->empty()) {
    wanted = *pending;
  } else {
    for (const auto& entry : kRuntimeEntries) {
      if (exists_followed(prev / entry.name)) wanted.emplace_back(entry.name);
    }
  }
  log::info(kLogTarget, "[staged-update] restoring the runtime a background update replaced");
  const fs::path rollback = quarantine_path(studio, "rollback");
  std::error_code ec;
  fs::create_directories(rollback, ec);
  if (ec) return base::err(ec.message());
  const fs::path parent = studio.has_parent_path() && studio.parent_path() != studio ? studio.parent_path() : studio;
  std::vector<std::pair<fs::path, fs::path>> undo;
  for (const auto& entry : kRuntimeEntries) {
    const fs::path live = (entry.beside_studio ? parent : studio) / entry.name;
    const fs::path backup = prev / entry.name;
    bool listed = std::find(wanted.begin(), wanted.end(), entry.name) != wanted.end();
    base::Status status;
    if (listed && exists_followed(backup)) {
      if (exists_followed(live)) status = move_runtime_entry(live, rollback / entry.name, undo);
      if (status) status = move_runtime_entry(backup, live, undo);
    } else if (!listed && exists_followed(live)) {
      status = move_runtime_entry(live, rollback / entry.name, undo);
    }
    if (!status) {
      for (auto it = undo.rbegin(); it != undo.rend(); ++it) fs::rename(it->second, it->first, ec);
      return status;
    }
  }
  fs::remove(prev / "PENDING.json", ec);
  fs::remove_all(prev, ec);
  remove_tree_in_background(rollback);
  return {};
}

}  // namespace

fs::path quarantine_path(const fs::path& studio, std::string_view label) {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  std::uint64_t count = nanos.count() < 0 ? 0 : static_cast<std::uint64_t>(nanos.count());
  return studio / fmt::format("{}{}-{}-{}-{}", kQuarantinePrefix, label, ::getpid(), count,
                              g_quarantine_counter.fetch_add(1));
}

std::vector<fs::path> rollback_quarantines(const fs::path& studio) {
  std::vector<fs::path> found;
  std::error_code ec;
  fs::directory_iterator it(studio, ec);
  if (ec) return found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (base::is_valid_utf8(name) && name.size() >= kQuarantinePrefix.size() && name.starts_with(kQuarantinePrefix)) {
      found.push_back(it->path());
    }
  }
  return found;
}

void remove_tree_in_background(fs::path tree) {
  auto thread = base::NamedThread::spawn(base::ThreadOptions{}, [tree = std::move(tree)] {
    std::error_code ec;
    fs::remove_all(tree, ec);
  });
  if (!thread) throw std::runtime_error("failed to spawn thread");
  thread->detach();
}

void cleanup_stale_stage(const fs::path& studio) {
  const fs::path stage = studio / ".update-stage";
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(stage, ec))) return;
  const fs::path quarantine = quarantine_path(studio, "stage");
  fs::rename(stage, quarantine, ec);
  remove_tree_in_background(ec ? stage : quarantine);
}

std::optional<std::uint32_t> parse_pid_text(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

bool runtime_in_use(const fs::path& studio) {
  std::vector<std::uint32_t> candidates;
  std::error_code ec;
  fs::directory_iterator it(studio, ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::string name = it->path().filename().string();
      std::string_view pid_text;
      if (name.size() >= 23 && name.starts_with("studio-starting-") && name.ends_with(".marker")) {
        pid_text = std::string_view(name).substr(16, name.size() - 16 - 7);
      } else if (name.size() >= 11 && name.starts_with("studio-") && name.ends_with(".pid")) {
        pid_text = std::string_view(name).substr(7, name.size() - 7 - 4);
        pid_text = pid_text.substr(0, pid_text.find('-'));
      } else {
        continue;
      }
      if (auto pid = parse_pid_text(pid_text)) candidates.push_back(*pid);
    }
  }
  if (auto read = base::read_small_file(studio / "studio.pid", {base::kMarkerFileLimit, base::Links::follow});
      read && read->has_value()) {
    const std::string& text = **read;
    auto line = std::string_view(text).substr(0, text.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto pid = parse_pid_text(base::trim(line))) candidates.push_back(*pid);
  }
  for (auto pid : candidates) {
    if (pid > 1 && platform::pid_alive(static_cast<pid_t>(pid))) return true;
  }
  return false;
}

base::Status recover_staged_update(const fs::path& studio, bool in_use) {
  const fs::path prev = studio / ".update-prev";
  std::error_code ec;
  if (is_regular(prev / "CONFIRMED.json")) {
    const fs::path quarantine = quarantine_path(studio, "confirmed");
    fs::rename(prev, quarantine, ec);
    if (ec) {
      log::warn(kLogTarget, "[staged-update] could not quarantine the confirmed backup, leaving it for the next launch");
    } else {
      remove_tree_in_background(quarantine);
    }
    return {};
  }
  if (is_regular(prev / "ROLLED_BACK.json")) {
    fs::remove_all(prev, ec);
    return {};
  }
  auto pending = read_pending(prev / "PENDING.json");
  bool any_backup = false;
  for (const auto& entry : kRuntimeEntries) any_backup = any_backup || exists_followed(prev / entry.name);
  if (!pending && !any_backup) {
    if (fs::is_directory(prev, ec)) fs::remove_all(prev, ec);
    return {};
  }
  if (in_use) {
    log::info(kLogTarget, "[staged-update] runtime still in use, deferring the rollback decision");
    return {};
  }
  return restore(studio, prev, pending);
}

}  // namespace rorer_edazuri::staged_update
