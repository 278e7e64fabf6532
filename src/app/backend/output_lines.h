#pragma once
// The backend's output, cut into lines and read for what the shell understands: the port
// announcement, request records, and carriage-return redraws of progress lines.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.h"
#include "platform/pipe_reader.h"

namespace rorer_edazuri::process {

// Longer lines are handed on in pieces of this size, so a backend that never ends a line cannot
// make the reader hold unbounded memory.
inline constexpr std::size_t kMaxLineBytes = 1024 * 1024;
inline constexpr std::size_t kReadBufferBytes = 8192;
inline constexpr std::size_t kMaxLoggedLineBytes = 16384;

// What a terminal would show of a line after carriage-return redraws: the last segment that is
// not blank (the segment itself, untrimmed), or the last segment when all are blank.
std::string last_visible_segment(std::string_view text);
// One JSON object (after leading white space) with "event" "request_completed" and an integer
// "status_code" from 200 to 299.
bool is_successful_request_log(std::string_view text);
// The port announced by "TAURI_PORT=<digits>": the leftmost occurrence followed by a digit decides;
// its digits must be ASCII and name a 16-bit value.
std::optional<std::uint16_t> port_candidate(std::string_view display_line);

// What the front end sees in front of a standard error line.
inline constexpr std::string_view kStderrPrefix = "[stderr] ";

struct OutputLine {
  std::string display;  // the visible segment of the decoded line
  std::string ui;       // what the front end gets ("[stderr] " before standard error lines)
  std::optional<std::uint16_t> port;
};
// From the raw bytes of one line (with or without its line feed).
OutputLine read_output_line(std::string_view raw, bool is_stdout);

// What becomes of a line longer than kMaxLineBytes.
enum class LongLines {
  // Handed on in pieces of kMaxLineBytes (the backend's output, every byte of which is shown).
  split,
  // Its first kMaxLineBytes are the line and the rest up to the next line feed is dropped, so a
  // marker counts only at the start of a real line.
  cut,
};

// Reads lines from a pipe: each ends at a line feed or at the end of the stream; a long line is
// split or cut as asked.
class LineReader {
 public:
  explicit LineReader(base::UniqueFd pipe, LongLines long_lines = LongLines::split)
      : pipe_(std::move(pipe)), long_lines_(long_lines) {}
  enum class Status { Line, End, Error };
  // The next raw line into `line` (emptied first); `error` holds the read error's text.
  Status next(std::string& line, std::string& error);
  // True when a whole line is already buffered, so the next call returns without reading.
  bool line_ready() const;
  // Reads and drops everything until the stream ends or fails.
  void drain();
  // Feeds bytes directly (for the fuzz target): splits `bytes` as the reader would.
  template <class Fn>
  static void split(std::string_view bytes, Fn&& on_line) {
    std::string line;
    for (char c : bytes) {
      line += c;
      if (c == '\n' || line.size() >= kMaxLineBytes) {
        on_line(std::string_view(line));
        line.clear();
      }
    }
    if (!line.empty()) on_line(std::string_view(line));
  }

 private:
  platform::PipeReader pipe_;
  LongLines long_lines_;
  bool dropping_ = false;  // the rest of a cut line is being skipped
  char buffer_[kReadBufferBytes];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace rorer_edazuri::process
