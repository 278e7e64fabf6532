#include "browser_net/pac/pac_fixture.h"

#include <future>
#include <thread>

namespace rorer_edazuri::testkit {

std::optional<std::vector<browser_proxy::ProxyRoute>> resolve_and_wait(browser_proxy::pac::winhttp::PacResolution& resolution,
                                                                      const std::string& url,
                                                                      const std::optional<std::string>& auto_config_url,
                                                                      bool auto_detect) {
  auto answer = std::make_shared<std::promise<std::optional<std::vector<browser_proxy::ProxyRoute>>>>();
  auto future = answer->get_future();
  resolution.resolve_proxy_for_url(url, auto_config_url, auto_detect,
                                   [answer](std::optional<std::vector<browser_proxy::ProxyRoute>> routes) {
                                     answer->set_value(std::move(routes));
                                   });
  return future.get();
}

browser_proxy::pac::AsyncLookup lookups_on_threads(browser_proxy::NameResolver resolve) {
  // The waiter keeps its own deadline; a late answer finds nobody waiting and is dropped there.
  return [resolve](const std::string& host, browser_proxy::pac::SteadyClock::time_point,
                   std::function<void(browser_proxy::pac::LookupAnswer)> done) {
    std::thread([resolve, host, done = std::move(done)] {
      auto answer = resolve(host, 0);
      done(answer.ok() ? browser_proxy::pac::LookupAnswer(std::move(answer).value()) : std::nullopt);
    }).detach();
  };
}

}  // namespace rorer_edazuri::testkit
