#include "app/main/log_file.h"

#include <condition_variable>
#include <mutex>

#include <spdlog/sinks/base_sink.h>

#include "app/diagnostics/redaction.h"
#include "app/studio_home/studio_home.h"
#include "base/clock.h"
#include "base/fs.h"
#include "base/write_all.h"
#include "base/log.h"
#include "base/thread.h"
#include "platform/environment.h"

namespace rorer_edazuri::main {

namespace fs = std::filesystem;

namespace {

class RotatingFileSink;

// Set at most once per run (tests reset it): the path of "tauri.log" and the hook it chains to.
struct LogFileState {
  std::mutex mutex;
  std::optional<fs::path> path;
  base::PanicHook previous_hook;
  std::atomic<std::uint64_t> logged_panics{0};
  std::weak_ptr<RotatingFileSink> sink;
};

LogFileState& state() {
  static LogFileState* s = new LogFileState();  // never destroyed: panics may come during exit
  return *s;
}

// Records are gathered in a small buffer and written in one system call: when a Warn or Error
// record arrives, when the buffer passes kFlushBytes, on a timer that ends every quiet spell
// within kFlushInterval, on an explicit flush, and before a panic record is appended.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static constexpr std::size_t kFlushBytes = 8 * 1024;
  static constexpr std::chrono::milliseconds kFlushInterval{250};

  explicit RotatingFileSink(RotatingLogWriter writer) : writer_(std::move(writer)) { pending_.reserve(2 * kFlushBytes); }

  ~RotatingFileSink() override {
    {
      std::lock_guard<std::mutex> lock(timer_mutex_);
      stopping_ = true;
    }
    timer_wake_.notify_all();
    if (timer_.joinable()) timer_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    write_pending();
  }

  // Writes what is buffered unless another thread is inside the sink right now.
  void flush_if_idle() {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (lock.owns_lock()) write_pending();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    formatted_.clear();
    formatter_->format(msg, formatted_);
    pending_.append(formatted_.data(), formatted_.size());
    if (msg.level >= spdlog::level::warn || pending_.size() >= kFlushBytes) {
      write_pending();
    } else {
      start_timer_once();
    }
  }
  void flush_() override { write_pending(); }

 private:
  void write_pending() {
    if (pending_.empty()) return;
    // A failed write loses the records; logging never stops the caller.
    (void)rotating_log_write(writer_, pending_);
    pending_.clear();
  }

  void start_timer_once() {
    if (timer_.joinable()) return;
    auto thread = base::NamedThread::spawn("log-flush", [this] {
      std::unique_lock<std::mutex> lock(timer_mutex_);
      while (!stopping_) {
        timer_wake_.wait_for(lock, kFlushInterval);
        if (stopping_) break;
        lock.unlock();
        flush_if_idle();
        lock.lock();
      }
    });
    if (thread) timer_ = std::move(*thread);
  }

  RotatingLogWriter writer_;
  spdlog::memory_buf_t formatted_;
  std::string pending_;
  base::NamedThread timer_;
  std::mutex timer_mutex_;
  std::condition_variable timer_wake_;
  bool stopping_ = false;
};

}  // namespace

log::SinkPtr make_rotating_file_sink(RotatingLogWriter writer) {
  return std::make_shared<RotatingFileSink>(std::move(writer));
}

base::Status open_rotating_log(RotatingLogWriter& writer) {
  auto opened = base::open_append_file(writer.path);
  if (!opened) return std::move(opened).take_error();
  writer.written = opened->size;
  writer.file = std::move(opened->fd);
  return {};
}

base::Status rotating_log_write(RotatingLogWriter& writer, std::string_view bytes) {
  while (!bytes.empty()) {
    if (writer.written >= writer.max_bytes) {
      writer.file.reset();
      std::error_code ec;
      fs::remove(writer.backup_path, ec);
      fs::rename(writer.path, writer.backup_path, ec);
      bool moved = !ec;
      if (!open_rotating_log(writer)) {
        writer.written = 0;
        return {};
      }
      // When the file could not be moved (a folder where the backup goes), it grows past the
      // limit until the next try instead of being "rotated" again before every write.
      if (!moved) writer.written = 0;
    }
    if (!writer.file) return {};
    if (auto written = base::write_all(writer.file.get(), bytes); !written) return written;
    writer.written += bytes.size();
    bytes = {};
  }
  return {};
}

namespace {

fs::path log_folder(const studio_home::StudioHomeLookup& lookup) {
  if (const auto& custom = lookup.custom()) {
    std::error_code ec;
    if (fs::is_directory(*custom, ec)) return *custom;
  }
  return studio_home::profile_studio_home(lookup.profile());
}

// Opens the log; whatever stands in its place and cannot be appended to (a folder, a pipe, a
// link, a file we may not write) is moved aside once and a new log started. What happened is
// added to `notes`, which are logged once the logger exists.
bool open_log_file(RotatingLogWriter& writer, std::vector<std::string>& notes) {
  auto opened = open_rotating_log(writer);
  if (opened) return true;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(writer.path, ec))) {
    notes.push_back(fmt::format("The log file {} could not be created: {}", writer.path.string(), opened.error()));
    return false;
  }
  auto aside = base::move_aside_damaged(writer.path);
  if (!aside) {
    notes.push_back(fmt::format("The log file {} cannot be used ({}), and {}", writer.path.string(), opened.error(),
                                aside.error()));
    return false;
  }
  notes.push_back(fmt::format("The log file {} could not be used ({}); it was moved to {} and a new log started.",
                              writer.path.string(), opened.error(), aside->string()));
  if (auto again = open_rotating_log(writer); !again) {
    notes.push_back(fmt::format("The new log file {} could not be created either: {}", writer.path.string(), again.error()));
    return false;
  }
  return true;
}

}  // namespace

log::Level terminal_log_level() {
  return platform::environment_variable(kTerminalLogVariable) == "info" ? log::Level::Info : log::Level::Warn;
}

fs::path resolve_log_folder(const fs::path& profile) { return log_folder(studio_home::StudioHomeLookup(profile)); }

std::vector<std::string> init_logging(const std::optional<fs::path>& profile) {
  std::vector<log::SinkPtr> sinks{log::make_terminal_sink(terminal_log_level())};
  std::optional<fs::path> file_path;
  std::vector<std::string> notes;  // nothing can be logged before the logger exists
  if (profile) {
    studio_home::StudioHomeLookup lookup(*profile);
    if (lookup.pointer_problem()) {
      notes.push_back(fmt::format("The studio home pointer cannot be used, so the default studio home is in use: {}",
                                  *lookup.pointer_problem()));
    }
    fs::path folder = log_folder(lookup);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (!ec) {
      RotatingLogWriter writer;
      writer.path = folder / kLogFileName;
      writer.backup_path = folder / kLogBackupName;
      if (open_log_file(writer, notes)) {
        file_path = writer.path;
        auto sink = std::make_shared<RotatingFileSink>(std::move(writer));
        std::lock_guard<std::mutex> lock(state().mutex);
        state().sink = sink;
        sinks.push_back(std::move(sink));
      }
    }
  }
  if (file_path) {
    std::lock_guard<std::mutex> lock(state().mutex);
    if (!state().path) state().path = file_path;
  }
  log::install(std::move(sinks), log::Level::Info);
  base::PanicHook previous = base::set_panic_hook(append_panic_to_log);
  std::lock_guard<std::mutex> lock(state().mutex);
  state().previous_hook = std::move(previous);
  return notes;
}

std::optional<fs::path> log_file_path() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().path;
}

namespace {

// A panic's description as the log keeps it: without the credentials it may quote (a failed
// request's header, a command line). The log is the user's own file, so paths stay, as in every
// other line of it. Should the rules fail, the description is withheld.
std::string redacted_description(const std::string& description) {
  try {
    std::uint64_t ignored = 0;
    return diagnostics::redaction::redact_credentials(description, ignored);
  } catch (...) {
    return "(the panic's description is withheld: it could not be checked for secrets)";
  }
}

}  // namespace

void append_panic_to_log(const base::PanicInfo& info) {
  std::optional<fs::path> path;
  base::PanicHook previous;
  std::shared_ptr<RotatingFileSink> sink;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    path = state().path;
    previous = state().previous_hook;
    sink = state().sink.lock();
  }
  // Records gathered before the panic belong above it in the file.
  if (sink) sink->flush_if_idle();
  if (path) {
    std::string suffix;
    if (state().logged_panics.fetch_add(1) < 4) suffix = "\n" + base::capture_backtrace();
    std::string thread = base::current_thread_display_name();
    auto log = base::open_append_file(*path);
    if (log) {
      const base::UniqueFd& fd = log->fd;
      std::string record = base::utc_time_of_day(std::chrono::system_clock::now()) + " [ERROR] thread '" + thread +
                           "' " + redacted_description(info.description) + suffix + "\n";
      (void)base::write_all(fd.get(), record);
    }
  }
  if (previous) previous(info);
}

void reset_logging_for_tests() {
  log::uninstall_for_tests();
  base::PanicHook previous;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().path.reset();
    state().sink.reset();
    state().logged_panics = 0;
    previous = std::move(state().previous_hook);
  }
  if (previous) base::set_panic_hook(std::move(previous));
}

}  // namespace rorer_edazuri::main
