#include "platform/restart_in_place.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/descriptor_limit.h"
#include "platform/linux/child_exec.h"

namespace rorer_edazuri::platform {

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
  // The running executable itself, even when its file was renamed or replaced since it started.
  ::execv("/proc/self/exe", argv.data());
  return base::err(fmt::format("The application could not start itself again: {}.", std::strerror(errno)));
}

}  // namespace rorer_edazuri::platform
