#pragma once
// The supervisor program (brix-job): the other end of the pipe JobSupervisor (job_supervisor.h)
// writes to. It is started with the pipe's read end as descriptor 3 and nothing else inherited,
// and with the application's family marker as its one argument.

#include <sys/types.h>

namespace rorer_edazuri::platform {

namespace job_supervisor_wire {

// One message on the pipe: an operation byte, a pid and its start time, written in one write() so
// that messages never interleave (PIPE_BUF makes writes this small atomic).
struct Message {
  char op;  // 'g' add a group, 'p' add a process, 'r' remove, 'a' arm, 'd' disarm
  pid_t pid;
  unsigned long long start;
};

// The descriptor the pipe's read end has in the supervisor.
inline constexpr int kPipeDescriptor = 3;

}  // namespace job_supervisor_wire

// Reads registrations from `read_fd` until the pipe closes (the application ended, however it
// ended); then, when kill-on-close is armed, stops and kills everything registered, its groups,
// its descendants and the processes whose environment starts with `marker`
// ("<family variable>=<the application's family prefix>"). Answers the program's exit code.
int run_job_supervisor(int read_fd, const char* marker);

}  // namespace rorer_edazuri::platform
