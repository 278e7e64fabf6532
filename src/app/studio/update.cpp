#include "app/studio/update.h"

namespace rorer_edazuri::update {

bool is_update_running(UpdateProcess& state) { return studio::job_running(state.data); }

void stop_update_process(UpdateProcess& state) { studio::stop_job(state.data, "update", kLogTarget); }

}  // namespace rorer_edazuri::update
