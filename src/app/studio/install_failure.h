#pragma once
// What an installer run's output says about its failure: the last plain lines of both streams,
// the installer's explicit and fallback error texts, a line that showed a full disk, the clear
// markers paired across the two streams, and a security tool's block of the script. When the
// installer fails, the record becomes one message for the user and whether the disk ran full.
//
// Everything kept comes from the installer's output and may hold secrets: they are redacted before
// the text is stored, and it is cut to 1000 bytes at a character boundary. Folders stay as they
// are: the message goes to the user's own screen, which shows the real path (the output lines
// there show it too); where the message is logged or kept for diagnostics, it is redacted whole.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sync.h"

namespace rorer_edazuri::install {

enum class Stream { out, err };
enum class SecurityBlock { none, security_software, machine_policy };

inline constexpr std::size_t kRecentLineLimit = 8;
inline constexpr std::size_t kStoredTextBytes = 1000;
inline constexpr std::size_t kClearTokenLimit = 64;

inline constexpr std::string_view kMaliciousContentId = "ScriptContainedMaliciousContent";
inline constexpr std::string_view kAdminBlockedId = "ScriptHasAdminBlockedContent";

struct StoredLine {
  std::string text;
  Stream stream;
  bool operator==(const StoredLine&) const = default;
};

struct InstallFailure {
  std::string message;
  bool disk_full = false;
  bool operator==(const InstallFailure&) const = default;
};

class InstallFailureState {
 public:
  InstallFailureState() = default;

  // Every line that is not an applied download marker, before anything else about that line.
  void note_output_line(Stream stream, std::string_view line);
  // A plain output line.
  void record_output_line(Stream stream, std::string_view line);
  // "[TAURI:OUTPUT_CLEAR] ": forgets the stream's recorded lines.
  void clear_stream_output(Stream stream);
  // "[TAURI:ERROR_CLEAR] <token>": a token written to both streams resets the security block once.
  void clear_errors(Stream stream, std::string_view token);
  // "[TAURI:ERROR] <text>" on standard output.
  void set_error(std::string_view text);
  // "[TAURI:ERROR_OUTPUT] <summary>": the summary joined to the newest output of its stream.
  void set_error_with_context(Stream stream, std::string_view text);
  // "[TAURI:ERROR_DEFAULT] <text>" on standard output.
  void set_default_error(std::string_view text);

  const std::vector<StoredLine>& recent_lines() const { return recent_lines_; }
  const std::optional<std::string>& error() const { return error_; }
  std::optional<Stream> error_stream() const { return error_stream_; }
  bool error_disk_full() const { return error_disk_full_; }
  const std::optional<std::string>& default_error() const { return default_error_; }
  bool default_disk_full() const { return default_disk_full_; }
  const std::optional<StoredLine>& disk_full_line() const { return disk_full_line_; }
  bool steps_seen() const { return steps_seen_; }
  SecurityBlock security_block() const { return security_block_; }
  std::size_t clear_token_pairs() const { return clear_tokens_.size(); }

  // The message and the disk-full flag of a run that ended with `exit_code`.
  InstallFailure summary(std::int32_t exit_code, const std::filesystem::path& script) const;

 private:
  static std::string redact_and_cut(std::string_view text);

  std::vector<StoredLine> recent_lines_;
  std::optional<std::string> error_;
  std::optional<Stream> error_stream_;
  bool error_disk_full_ = false;
  std::optional<std::string> default_error_;
  bool default_disk_full_ = false;
  std::optional<StoredLine> disk_full_line_;
  std::map<std::pair<std::string, Stream>, std::uint32_t> clear_tokens_;
  bool steps_seen_ = false;
  SecurityBlock security_block_ = SecurityBlock::none;
};

using SharedFailureState = base::Mutex<InstallFailureState>;

// "FullyQualifiedErrorId", optional white space, ":", optional white space, the id, then the end,
// a comma or white space; every occurrence is tried.
bool has_error_id(std::string_view text, std::string_view id);

// The longest prefix of at most 1000 bytes that ends on a character boundary.
std::string cut_to_limit(std::string_view text);

// Nothing when the script can be opened and read; else the message that it is missing or
// unreadable (a folder of that name counts as unreadable).
std::optional<std::string> check_script_readable(const std::filesystem::path& script);

// "Installation failed with exit code {code}. Open the installer logs for details."
InstallFailure exit_code_failure(std::int32_t exit_code);

// The sentence appended for a security block.
std::string_view security_text(SecurityBlock block, bool steps_seen);

}  // namespace rorer_edazuri::install
