#pragma once
// The stand-in's invocation log: one record per start of the managed command-line tool, so tests
// count the children a preflight started and see what environment they were given.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace rorer_edazuri::testkit {

struct ToolInvocation {
  pid_t pid = 0;
  std::vector<std::string> argv;
  std::optional<std::string> vozev_studio_home;
  std::optional<std::string> studio_home;
  // "-h" or "studio desktop-capabilities --json".
  std::string command() const;
};

class ToolInvocations {
 public:
  explicit ToolInvocations(std::filesystem::path log) : log_(std::move(log)) {}
  const std::filesystem::path& path() const { return log_; }
  // The fault item that makes the stand-in write this log.
  std::string fault() const { return "invocation_log=" + log_.string(); }
  std::vector<ToolInvocation> read() const;
  // The commands started so far, in order.
  std::vector<std::string> commands() const;
  std::size_t count() const { return read().size(); }
  // Waits until at least `n` starts were logged (false when the limit passes).
  bool wait_for(std::size_t n, std::chrono::milliseconds limit) const;

 private:
  std::filesystem::path log_;
};

}  // namespace rorer_edazuri::testkit
