// brix-script: runs scripts the program does not trust, in a process that can always be stopped
// (platform/script_process.h). The parent starts it with its limits and host functions as
// arguments and talks to it over its standard input and output.
#include "platform/script_helper_loop.h"

int main(int argc, char** argv) { return rorer_edazuri::platform::run_script_helper(argc, argv); }
