/*
 * Stores one type-erased value per C++ type behind a mutex; the header's templates supply the type
 * key and cast back.
 */
#include "host/state_registry.h"

#include <fmt/format.h>

namespace rorer_edazuri::host {

base::Status StateRegistry::insert(std::type_index type, std::shared_ptr<void> value, const char* name) {
  std::lock_guard<std::mutex> lock(mutex_);
  // On a duplicate, emplace leaves the first value in place.
  if (!states_.emplace(type, std::move(value)).second) {
    return base::err(fmt::format("The state type {} is already managed.", name));
  }
  return {};
}

std::shared_ptr<void> StateRegistry::find(std::type_index type) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = states_.find(type);
  return it == states_.end() ? nullptr : it->second;
}

}  // namespace rorer_edazuri::host
