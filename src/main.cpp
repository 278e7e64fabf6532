/*
 * Installs the terminate handler first, then hands run_main the arguments, program name included,
 * and make_backend.
 */
#include <string>
#include <vector>

#include "app/shell/startup.h"
#include "base/panic.h"
#include "shell_backend.h"

using namespace rorer_edazuri;

int main(int argc, char** argv) {
  base::install_terminate_handler();
  std::vector<std::string> args(argv, argv + argc);
  return shell::run_main(std::move(args), shell_entry::make_backend);
}
