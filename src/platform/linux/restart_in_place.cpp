#include "platform/restart_in_place.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "platform/descriptor_limit.h"
#include "platform/linux/child_exec.h"

namespace rorer_edazuri::platform {

namespace {

constexpr const char* kRunningExecutable = "/proc/self/exe";

// The path the running executable has now, when that path still leads to the very file that runs.
// The kernel names a process after the file it is started from, so starting it through that path
// keeps the name ps, top and pgrep show; started through /proc/self/exe, it would be named "exe".
std::optional<std::string> own_path_if_unchanged() {
  char buffer[4096];
  const ssize_t length = ::readlink(kRunningExecutable, buffer, sizeof buffer - 1);
  if (length <= 0) return std::nullopt;
  std::string path(buffer, static_cast<std::size_t>(length));
  struct stat running {};
  struct stat named {};
  if (::stat(kRunningExecutable, &running) != 0 || ::stat(path.c_str(), &named) != 0) return std::nullopt;
  if (running.st_dev != named.st_dev || running.st_ino != named.st_ino) return std::nullopt;
  return path;
}

}  // namespace

base::Error restart_in_place(const std::vector<std::string>& args) {
  if (args.empty()) return base::err("The application's command line is not known, so it cannot start itself again.");
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  child_exec::close_inherited_descriptors_on_exec();
  child_exec::restore_default_signals();
  // The new run raises the limit on open files itself; it must be given the one this process was
  // given, to hand on to the programs it starts.
  restore_given_descriptor_limit();
  // The running executable itself, through the path it has now; when its file was renamed or
  // replaced since it started, through /proc/self/exe, which still leads to it.
  if (auto path = own_path_if_unchanged()) ::execv(path->c_str(), argv.data());
  ::execv(kRunningExecutable, argv.data());
  return base::err(fmt::format("The application could not start itself again: {}.", std::strerror(errno)));
}

}  // namespace rorer_edazuri::platform
