/*
 * Runs the application's end as a sequence: the deleter of the non-owning share fulfils a promise,
 * end() waits on it, and only then do the registered stops run.
 */
#include "host/app_lifetime.h"

namespace rorer_edazuri::host {

AppLifetime::AppLifetime(AppHandle& app)
    : alive_(&app, [released = &released_](AppHandle*) { released->set_value(); }), weak_(alive_) {}

AppLifetime::~AppLifetime() { end(); }

void AppLifetime::end() {
  // Only the application calls this, from the one thread that ends it.
  if (ended_) return;
  ended_ = true;
  // A promise gives out its future once and throws on a second request, so the ended_ check must
  // stay ahead of this.
  auto released = released_.get_future();
  alive_.reset();
  released.wait();
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard lock(stops_mutex_);
    stopped_ = true;
    stops.swap(stops_);
  }
  // Runs without stops_mutex_, so a stop may itself call at_end().
  for (auto stop = stops.rbegin(); stop != stops.rend(); ++stop) (*stop)();
}

void AppLifetime::at_end(std::function<void()> stop) {
  {
    std::lock_guard lock(stops_mutex_);
    if (!stopped_) {
      stops_.push_back(std::move(stop));
      return;
    }
  }
  stop();
}

std::weak_ptr<AppHandle> weak_handle(AppHandle& app) {
  auto lifetime = app.try_state<AppLifetime>();
  return lifetime ? lifetime->handle() : std::weak_ptr<AppHandle>();
}

void at_app_end(AppHandle& app, std::function<void()> stop) {
  if (auto lifetime = app.try_state<AppLifetime>()) lifetime->at_end(std::move(stop));
}

}  // namespace rorer_edazuri::host
