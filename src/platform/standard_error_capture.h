#pragma once
// What is written to this process's standard error, taken off the terminal and handed over line by
// line. Libraries print their own warnings there, and so do the helper processes that inherit it
// (WebKit's web and network processes, the media framework inside them), none of them through the
// shell's log. While a capture runs, standard error is a pipe that a thread of the capture reads;
// each line goes to the handler (the shell puts it in its log file), so the terminal keeps only
// what the shell itself says there.
//
// Standard output is left alone. Dropping the capture, or give_back(), puts the original standard
// error back; give_back() is safe in a crashing process, so a fatal report still reaches the
// terminal.

#include <functional>
#include <memory>
#include <string_view>

#include "base/result.h"

namespace rorer_edazuri::platform {

class StandardErrorCapture {
 public:
  using LineHandler = std::function<void(std::string_view line)>;

  // Starts capturing; `on_line` runs on the capture's thread, once per line (without its line
  // feed; an overlong line arrives in pieces of kMaxLine bytes).
  static base::Result<std::unique_ptr<StandardErrorCapture>> start(LineHandler on_line);
  ~StandardErrorCapture();
  StandardErrorCapture(const StandardErrorCapture&) = delete;
  StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;

  // Points standard error at what it was before the capture started. Only async-signal-safe calls.
  void give_back() noexcept;

  static constexpr std::size_t kMaxLine = 16 * 1024;

  struct State;

 private:
  explicit StandardErrorCapture(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace rorer_edazuri::platform
