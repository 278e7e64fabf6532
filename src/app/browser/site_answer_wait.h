#pragma once
// A tab's wait for its site's answer. A server that accepts and never answers keeps a tab loading
// for minutes with nothing to see; once the site has kept the tab waiting for kSiteAnswerWait, the
// front end hears it once and says so. Every page the tab asks for (a typed address, a link, a
// reload, each redirect) starts the wait anew; the site's answer or the load's end stops it.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/time_limit.h"

namespace rorer_edazuri::browser_webview {

// How long a tab waits for its site's answer before the front end hears that it has none yet.
inline base::TimeLimit kSiteAnswerWait{"wait for a site's answer", std::chrono::seconds(20)};

// One view's wait. Started and stopped on the main thread; asked on the browser's timer.
class SiteAnswerWait {
 public:
  // The tab asked for a page: the turn that the wait's report names.
  std::uint64_t start() { return ++turn_; }
  // The site answered, or the load ended.
  void stop() { ++turn_; }
  // Whether the tab still waits on `turn`'s request: no answer came and no other page was asked for.
  bool waiting(std::uint64_t turn) const { return turn_ == turn; }

 private:
  std::atomic<std::uint64_t> turn_{0};
};

}  // namespace rorer_edazuri::browser_webview
