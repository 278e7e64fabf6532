/*
 * Turns a log of one JSON object per line into ToolInvocation records. read() parses the whole
 * file anew on each call, and commands() and wait_for() build on it, so they see starts logged
 * since the last look.
 */
#include "support/tool_invocations.h"

#include <chrono>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "support/temp_home.h"

namespace rorer_edazuri::testkit {

std::string ToolInvocation::command() const {
  std::string out;
  for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
  return out;
}

std::vector<ToolInvocation> ToolInvocations::read() const {
  std::vector<ToolInvocation> out;
  // A log that does not exist yet reads as empty and gives no records.
  std::istringstream lines(read_file(log_));
  std::string line;
  while (std::getline(lines, line)) {
    auto record = base::parse_json(line);
    if (!record || !record->is_object()) continue;  // a line still being written
    ToolInvocation call;
    // A record without a pid still counts as a start, with 0 here.
    call.pid = record->value("pid", 0);
    for (const auto& a : record->value("argv", base::Json::array())) call.argv.push_back(a.get<std::string>());
    const auto& env = (*record)["env"];
    if (env.is_object() && env["VOZEV_STUDIO_HOME"].is_string()) call.vozev_studio_home = env["VOZEV_STUDIO_HOME"];
    if (env.is_object() && env["STUDIO_HOME"].is_string()) call.studio_home = env["STUDIO_HOME"];
    out.push_back(std::move(call));
  }
  return out;
}

std::vector<std::string> ToolInvocations::commands() const {
  std::vector<std::string> out;
  for (const auto& call : read()) out.push_back(call.command());
  return out;
}

bool ToolInvocations::wait_for(std::size_t n, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Counted before the clock is checked, so a number already reached succeeds even with a limit of
  // zero.
  while (count() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace rorer_edazuri::testkit
