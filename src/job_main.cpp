// brix-job: the crash-safety net of the shell's child processes (platform/job_supervisor.h). The
// shell starts it with the pipe as descriptor 3 and its family marker as the one argument.
#include "platform/job_supervisor_loop.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  return rorer_edazuri::platform::run_job_supervisor(rorer_edazuri::platform::job_supervisor_wire::kPipeDescriptor,
                                                     argv[1]);
}
