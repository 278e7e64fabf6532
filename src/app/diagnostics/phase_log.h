#pragma once
// The phase log of one run of a child (a backend session, an install, an update): one record per
// output line, "[<ms since 1970>][<stream>] <text>", in the studio's logs folder. A log that would
// outgrow its size budget continues in a new segment file.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/sync.h"
#include "base/unique_fd.h"

namespace rorer_edazuri::diagnostics::phase_log {

inline constexpr std::size_t kMaxRecordText = 16384;
inline constexpr std::uint64_t kSegmentBudgetBytes = 4 * 1024 * 1024;

class PhaseLog {
 public:
  // Opens <folder>/<name>.log for appending; a log that cannot be opened is closed (appends do
  // nothing).
  PhaseLog(std::filesystem::path folder, std::string name);
  bool is_open() const { return fd_.valid(); }
  std::filesystem::path current_file() const;

 private:
  friend void append_output(const std::shared_ptr<base::Mutex<PhaseLog>>& log, std::string_view stream,
                            std::string_view text);
  void append(std::string_view record);
  void open_segment();

  std::filesystem::path folder_;
  std::string name_;
  int segment_ = 0;
  std::uint64_t written_ = 0;
  base::UniqueFd fd_;
};

using PhaseLogHandle = std::shared_ptr<base::Mutex<PhaseLog>>;

PhaseLogHandle open(const std::filesystem::path& folder, const std::string& name);

// One record; carriage returns removed, overlong text cut at a character boundary. Never fails.
void append_output(const PhaseLogHandle& log, std::string_view stream, std::string_view text);

// The record as written (without the time stamp's variability, for tests): exposed for reuse.
std::string format_record(std::uint64_t millis, std::string_view stream, std::string_view text);

}  // namespace rorer_edazuri::diagnostics::phase_log
