#pragma once
// The installer job's state, as far as start-up and quit need it.

#include "app/studio/job_process.h"

namespace rorer_edazuri {

// Managed state: the running installer child, if any.
struct InstallProcess {
  base::Mutex<studio::JobData> data;
};

namespace install {

inline constexpr std::string_view kLogTarget = "rorer_edazuri::install";

bool is_install_running(InstallProcess& state);
void stop_install_process(InstallProcess& state);

}  // namespace install
}  // namespace rorer_edazuri
