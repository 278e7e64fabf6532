#pragma once
// The script helper program (brix-script): the other end of ScriptProcess (script_process.h). It
// is started with its limits and the names of the host functions as arguments, takes requests on
// its standard input and answers on its standard output.

namespace rorer_edazuri::platform {

// Sets the helper's own limits, then serves runs until its input ends. Answers the program's exit
// code (2 for arguments it cannot read).
int run_script_helper(int argc, char** argv);

}  // namespace rorer_edazuri::platform
