#include "app/shell/log_file.h"
#include "base/log.h"
#include "base/panic.h"
#include "platform/known_folders.h"

using namespace rorer_edazuri;

int main() {
  base::install_terminate_handler();
  main::init_logging(platform::profile_dir());
  log::info(log::kRootTarget, "Vozev desktop app starting");
  return 0;
}
