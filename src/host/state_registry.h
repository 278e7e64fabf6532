#pragma once
// Managed state: one shared value per type, registered once when the application is built and
// reached through typed look-ups for the rest of the run.

#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "base/result.h"

namespace rorer_edazuri::host {

class StateRegistry {
 public:
  // Registers `value` as the state of type T. A second registration of the same type is refused;
  // building an application treats that as fatal.
  template <class T>
  base::Status manage(std::shared_ptr<T> value) {
    return insert(std::type_index(typeid(T)), std::move(value), typeid(T).name());
  }
  template <class T, class... Args>
  base::Status emplace(Args&&... args) {
    return manage(std::make_shared<T>(std::forward<Args>(args)...));
  }

  // The state of type T, or null when none was registered.
  template <class T>
  std::shared_ptr<T> try_get() const {
    return std::static_pointer_cast<T>(find(std::type_index(typeid(T))));
  }

  // The state of type T; a missing state is a programming error.
  template <class T>
  T& get() const {
    auto value = try_get<T>();
    if (!value) throw std::logic_error(std::string("state not managed: ") + typeid(T).name());
    return *value;
  }

 private:
  base::Status insert(std::type_index type, std::shared_ptr<void> value, const char* name);
  std::shared_ptr<void> find(std::type_index type) const;

  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace rorer_edazuri::host
