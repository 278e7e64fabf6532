#include "host/app_lifetime.h"

namespace rorer_edazuri::host {

AppLifetime::AppLifetime(AppHandle& app)
    : alive_(&app, [released = &released_](AppHandle*) { released->set_value(); }), weak_(alive_) {}

AppLifetime::~AppLifetime() { end(); }

void AppLifetime::end() {
  // Only the application calls this, from the one thread that ends it.
  if (ended_) return;
  ended_ = true;
  auto released = released_.get_future();
  alive_.reset();
  released.wait();
}

std::weak_ptr<AppHandle> weak_handle(AppHandle& app) {
  auto lifetime = app.try_state<AppLifetime>();
  return lifetime ? lifetime->handle() : std::weak_ptr<AppHandle>();
}

}  // namespace rorer_edazuri::host
