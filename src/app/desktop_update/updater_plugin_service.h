#pragma once
// The updater plugin's service: the page-facing "plugin:updater|..." commands run on the same
// updater as the update commands, and their install makes the same hand-over.

#include <memory>

#include "host/plugin_updater.h"

namespace rorer_edazuri::desktop_updater {

class Updater;

std::shared_ptr<host::UpdaterService> make_updater_service(std::shared_ptr<const Updater> updater);

}  // namespace rorer_edazuri::desktop_updater
