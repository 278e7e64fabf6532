#include "app/diagnostics/phase_log.h"

#include <fmt/format.h>

#include "app/diagnostics/state.h"
#include "base/clock.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/write_all.h"

namespace rorer_edazuri::diagnostics::phase_log {

namespace fs = std::filesystem;

PhaseLog::PhaseLog(fs::path folder, std::string name) : folder_(std::move(folder)), name_(std::move(name)) {
  std::error_code ec;
  fs::create_directories(folder_, ec);
  open_segment();
}

fs::path PhaseLog::current_file() const {
  return folder_ / (segment_ == 0 ? name_ + ".log" : fmt::format("{}.{}.log", name_, segment_));
}

void PhaseLog::open_segment() {
  // A link, a pipe or a folder in the segment's place is refused: the phase goes unlogged rather
  // than written elsewhere or blocked.
  auto opened = base::open_append_file(current_file(), 0600);
  fd_ = opened ? std::move(opened->fd) : base::UniqueFd();
  written_ = opened ? opened->size : 0;
}

void PhaseLog::append(std::string_view record) {
  if (!fd_) return;
  if (written_ > 0 && written_ + record.size() > kSegmentBudgetBytes) {
    ++segment_;
    open_segment();
    if (!fd_) return;
  }
  if (base::write_all(fd_.get(), record)) written_ += record.size();
}

std::string format_record(std::uint64_t millis, std::string_view stream, std::string_view text) {
  // One record, one printable line, whatever the child wrote.
  const std::string clean = base::printable_line(text);
  std::string record = fmt::format("[{}][{}] ", millis, stream);
  if (clean.size() > kMaxRecordText) {
    record += utf8_prefix_bytes(clean, kMaxRecordText);
    record += " [line truncated]";
  } else {
    record += clean;
  }
  record += '\n';
  return record;
}

PhaseLogHandle open(const fs::path& folder, const std::string& name) {
  return std::make_shared<base::Mutex<PhaseLog>>(PhaseLog(folder, name));
}

void append_output(const PhaseLogHandle& log, std::string_view stream, std::string_view text) {
  if (!log) return;
  std::string record = format_record(base::unix_millis_now(), stream, text);
  auto guard = log->lock();
  if (guard.was_poisoned()) return;
  guard->append(record);
}

}  // namespace rorer_edazuri::diagnostics::phase_log
