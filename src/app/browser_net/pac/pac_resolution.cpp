/*
 * Turns a URL into a list of proxy routes by running an asynchronous resolver, and hands the list,
 * or nothing, to the request's callback. A request is listed under a number before its resolver
 * starts; completion, the deadline timer, an immediate result, cancellation and closing then
 * compete to take it off the list, and the one that gets it settles it. That is what keeps a
 * callback from running twice. The session behind the resolvers is opened on first need and shared
 * by the requests, and a configuration that could not be fetched or detected is left alone for a
 * while.
 */
#include "app/browser_net/pac/pac_resolution.h"

#include "app/browser_net/pac/pac_limits.h"
#include "base/closing_gate.h"
#include "base/log.h"

namespace rorer_edazuri::browser_proxy::pac::winhttp {

using namespace service;

namespace {

constexpr std::string_view kLogTarget = "rorer_edazuri::browser_proxy::pac::winhttp";
constexpr std::string_view kAgent = "Vozev";

using SteadyClock = std::chrono::steady_clock;

}  // namespace

// Held through shared pointers by the resolution, the session's callback and the timer's tasks, so
// a late event still finds it after the resolution is gone. `mutex` guards the list and
// `skip_mutex` the skip; neither is held while a request's callback runs, so that callback may
// start or drop requests.
struct PacResolution::Waiters {
  struct Entry {
    std::uint64_t context = 0;
    PacConfigKey key;
    // Keeps the resolver alive while its request is pending; the request's result is read from it
    // at the end.
    std::shared_ptr<Resolver> resolver;
    RoutesCallback done;
  };
  std::mutex mutex;
  std::vector<Entry> entries;
  // Held by whoever answers a resolution; the resolution's end waits for the answers under way,
  // so that none is given, and none of the callbacks' captures let go, after it.
  base::ClosingGate answering;

  std::mutex skip_mutex;
  // The last configuration that failed to download or to be detected, and when. There is room for
  // one: a failure of another configuration replaces it.
  std::optional<std::pair<PacConfigKey, SteadyClock::time_point>> skip;

  // The resolution waiting with `context`, taken out of the list: whoever takes it answers it.
  std::optional<Entry> take(std::uint64_t context) {
    std::lock_guard lock(mutex);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].context != context) continue;
      Entry entry = std::move(entries[i]);
      // The last entry fills the gap. The order of the list means nothing, since entries are found
      // by their number.
      entries[i] = std::move(entries.back());
      entries.pop_back();
      return entry;
    }
    return std::nullopt;
  }

  // A skip ends by age, after 300 s, and holds for an equal key only: a changed script URL is
  // tried at once.
  bool skipping(const PacConfigKey& key) {
    std::lock_guard lock(skip_mutex);
    return skip && skip->first == key && SteadyClock::now() - skip->second < kPacSkipPeriod.get();
  }

  std::nullopt_t fail(const PacConfigKey& key, std::uint32_t code) {
    log::info(kLogTarget, "browser proxy couldn't use the automatic proxy setup: {}", code);
    // Only these two failures start a skip. After a timeout or another error the next request
    // tries again. The return type lets callers pass the result straight to `done` as "no routes".
    if (code == kErrorUnableToDownloadScript || code == kErrorAutodetectionFailed) {
      std::lock_guard lock(skip_mutex);
      skip = std::make_pair(key, SteadyClock::now());
    }
    return std::nullopt;
  }

  // Answers a taken resolution with the request's outcome `code`.
  void finish(Entry entry, std::uint32_t code) {
    ProxyResult result;
    // A request that completed can still fail here, when its result is read; that code then takes
    // the same path as a failed request.
    if (code == kErrorSuccess) code = entry.resolver->get_proxy_result(result);
    // The resolver is released before the callback runs, so the caller's code does not run with
    // the resolver still held by this entry.
    entry.resolver.reset();
    if (code != kErrorSuccess) {
      entry.done(fail(entry.key, code));
      return;
    }
    entry.done(routes_from_proxy_result(result));
  }
};

void status_callback(const std::shared_ptr<PacResolution::Waiters>& waiters, std::uint64_t context,
                     std::uint32_t status, const AsyncResult* info) {
  std::uint32_t code = 0;
  if (status == kStatusGetProxyForUrlComplete) {
    code = kErrorSuccess;
  } else if (status == kStatusRequestError && info) {
    code = info->error;
  } else {
    // Other notifications are progress reports and settle nothing; an error without details is
    // passed over too, which leaves the request to its deadline.
    return;
  }
  // The pass is held until the callback has returned, and close() waits for it. After closing
  // there is no pass, and a late completion is dropped.
  auto pass = waiters->answering.enter();
  if (!pass) return;
  if (auto entry = waiters->take(context)) waiters->finish(std::move(*entry), code);
}

std::vector<ProxyRoute> routes_from_proxy_result(const ProxyResult& result) {
  std::vector<ProxyRoute> routes;
  // Tells a result without entries, which means DIRECT, from one whose entries were all unusable;
  // both leave the list empty.
  bool passed_over = false;
  for (const auto& entry : result.entries) {
    if (!entry.proxy) {
      routes.emplace_back(DirectRoute{});
      continue;
    }
    // A host name that cannot be converted from wide text is treated like a proxy the shell cannot
    // use: it is passed over, and the entries after it still count.
    auto host = entry.proxy_host ? from_wide(*entry.proxy_host) : std::nullopt;
    auto route = host ? route_for_pac_entry(static_cast<PacScheme>(entry.scheme), *host, entry.port) : std::nullopt;
    if (route) {
      routes.push_back(std::move(*route));
    } else {
      passed_over = true;
    }
  }
  // A script that named only proxies the shell cannot use has not chosen DIRECT: the request then
  // fails rather than leave by a path the user did not choose.
  if (routes.empty() && !passed_over) routes.emplace_back(DirectRoute{});
  // Cut after the conversion, so unusable entries take no place: 40 usable routes become the first
  // 32, in the script's order.
  if (routes.size() > kPacMaxRoutes) {
    log::debug(kLogTarget, "The automatic proxy setup named {} routes; the first {} are tried.", routes.size(), kPacMaxRoutes);
    routes.resize(kPacMaxRoutes);
  }
  return routes;
}

// The two sources are independent: a key with both detection and a URL sets both flags.
AutoProxyOptions auto_proxy_options(const PacConfigKey& key) {
  AutoProxyOptions options;
  if (key.auto_detect) {
    options.flags |= kAutoProxyAutoDetect;
    options.auto_detect_flags = kAutoDetectTypeDhcp | kAutoDetectTypeDnsA;
  }
  if (key.auto_config_url) {
    options.flags |= kAutoProxyConfigUrl;
    options.auto_config_url = to_wide(*key.auto_config_url);
  }
  options.auto_logon_if_challenged = true;
  return options;
}

PacResolution::PacResolution(ServiceSeams seams)
    : seams_(std::move(seams)),
      waiters_(std::make_shared<Waiters>()),
      timer_(std::make_shared<base::DelayedTasks>("pac-deadline")) {}

PacResolution::~PacResolution() { close(); }

void PacResolution::close() {
  // Makes closing repeatable, as the destructor closes too. A second call returns at once, even
  // while the first is still waiting.
  if (closed_.exchange(true)) return;
  // A session not opened by now never opens.
  std::call_once(open_once_, [] {});
  if (handle_) handle_->close();
  // The order matters: once the gate is closed, answers under way have finished and neither the
  // session nor the timer can begin another, so the entries taken next belong to this call.
  waiters_->answering.close();
  // Resolutions still waiting get no answer from here on: they are answered now, with none.
  std::vector<Waiters::Entry> waiting;
  {
    std::lock_guard lock(waiters_->mutex);
    waiting.swap(waiters_->entries);
  }
  // Called outside the lock, because a callback may come back into this object, for instance to
  // let go of a request.
  for (auto& entry : waiting) entry.done(std::nullopt);
}

Session* PacResolution::winhttp_handle() {
  // Opening is tried once: if it gives no session, later calls return null as well. The callback
  // is set before the session is handed out, so no request can complete unheard, and it captures
  // the waiters rather than this object.
  std::call_once(open_once_, [this] {
    handle_ = Session::open(std::string(kAgent), seams_);
    if (!handle_) return;
    handle_->set_status_callback(
        [waiters = waiters_](std::uint64_t context, std::uint32_t status, const AsyncResult* info) {
          status_callback(waiters, context, status, info);
        },
        kNotifyProxyNotifications);
  });
  return handle_.get();
}

void PacResolution::note_configuration(const std::optional<PacConfigKey>& key) {
  {
    std::lock_guard lock(configured_mutex_);
    if (configured_ == key) return;
    const bool had_scripts = configured_.has_value();
    configured_ = key;
    // Going from no configuration to a first one leaves nothing to reset; going from one to
    // another, or to none, drops the session's scripts. The session is called after the lock is
    // released.
    if (!had_scripts) return;
  }
  if (auto* session = winhttp_handle()) session->reset_scripts();
}

std::uint64_t PacResolution::resolve_proxy_for_url(const std::string& url,
                                                   const std::optional<std::string>& auto_config_url, bool auto_detect,
                                                   RoutesCallback done) {
  // Tells the caller that there is nothing left to let go of: the request was settled during this
  // call. Other return values are the number let_go takes.
  constexpr std::uint64_t kAnswered = 0;
  PacConfigKey key{auto_detect, auto_config_url};
  if (closed_) {
    done(std::nullopt);
    return kAnswered;
  }
  // Comes before the skip check, so that a change of configuration resets the scripts even when
  // the new one is being skipped.
  note_configuration(key);
  if (waiters_->skipping(key)) {
    done(std::nullopt);
    return kAnswered;
  }
  const auto wide_url = to_wide(url);
  Session* session = winhttp_handle();
  if (!session) {
    // No session means no error code to report; the success code is logged and, not being one of
    // the two fetch failures, starts no skip.
    done(waiters_->fail(key, kErrorSuccess));
    return kAnswered;
  }
  std::unique_ptr<Resolver> created;
  if (auto code = session->create_proxy_resolver(created); code != kErrorSuccess) {
    done(waiters_->fail(key, code));
    return kAnswered;
  }
  // Shared between the list and this call: a completion on another thread may drop the entry, and
  // its share, while get_proxy_for_url_ex is still running.
  std::shared_ptr<Resolver> resolver = std::move(created);

  const AutoProxyOptions options = auto_proxy_options(key);
  const std::uint64_t context = counter_.fetch_add(1);
  {
    std::lock_guard lock(waiters_->mutex);
    // Must come before the request starts. A completion may arrive before the call below returns,
    // and would find no entry to answer.
    waiters_->entries.push_back({context, key, resolver, std::move(done)});
  }
  std::uint32_t code = resolver->get_proxy_for_url_ex(wide_url, options, context);
  if (code != kErrorIoPending) {
    // The request ended without going asynchronous, so it is answered here, unless the status
    // callback took the entry first.
    if (auto entry = waiters_->take(context)) waiters_->finish(std::move(*entry), code);
    return kAnswered;
  }
  // The task is not cancelled when an answer comes earlier; after its 10 s it then finds no entry
  // and does nothing.
  timer_->schedule(kPacWaitLimit.get(), [waiters = waiters_, context] {
    auto pass = waiters->answering.enter();
    if (!pass) return;
    if (auto entry = waiters->take(context)) waiters->finish(std::move(*entry), kErrorTimeout);
  });
  return context;
}

// The request's callback is dropped without being called. A number already settled, or 0, finds no
// entry and changes nothing.
void PacResolution::let_go(std::uint64_t request) {
  // Dropping the resolver closes it: its run, if still waiting for a turn, is skipped.
  if (auto entry = waiters_->take(request)) entry->resolver.reset();
}

}  // namespace rorer_edazuri::browser_proxy::pac::winhttp
