/*
 * Refuses a null updater at construction, so holders can dereference it unchecked.
 */
#include "app/desktop_update/desktop_update_state.h"

#include <stdexcept>

#include "app/desktop_update/updater.h"

namespace rorer_edazuri {

DesktopUpdate::DesktopUpdate(std::shared_ptr<const desktop_updater::Updater> updater) : updater(std::move(updater)) {
  // The parameter of the same name is already moved from; only the member is meaningful here.
  if (!this->updater) throw std::logic_error("DesktopUpdate needs an updater");
}

}  // namespace rorer_edazuri
