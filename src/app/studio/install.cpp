#include "app/studio/install.h"

namespace rorer_edazuri::install {

bool is_install_running(InstallProcess& state) { return studio::job_running(state.data); }

void stop_install_process(InstallProcess& state) { studio::stop_job(state.data, "installer", kLogTarget); }

}  // namespace rorer_edazuri::install
