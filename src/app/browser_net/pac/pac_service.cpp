#include "app/browser_net/pac/pac_service.h"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "app/browser_net/pac/pac_download.h"
#include "app/browser_net/pac/pac_limits.h"
#include "app/browser_net/pac/pac_result.h"
#include "app/browser_net/pac/pac_run_queue.h"
#include "app/browser_net/pac/pac_script.h"
#include "base/log.h"
#include "base/registrable_domain.h"
#include "base/url.h"
#include "platform/script_process.h"

namespace rorer_edazuri::browser_proxy::pac::service {

namespace {

constexpr std::string_view kLogTarget = "rorer_edazuri::browser_proxy::pac::winhttp";
constexpr std::uint32_t kErrorNotEnoughMemory = 8;
constexpr std::uint32_t kErrorInvalidParameter = 87;
constexpr std::string_view kDetectionKey = "detected: wpad";

using SteadyClock = std::chrono::steady_clock;

// The longest a script takes to be found: its download, then loading it into an engine (the
// helper functions, the script, the check for FindProxyForURL), each run with its limits.
std::chrono::milliseconds longest_find() {
  return kPacFetchLimit.get() + kPacDetectionLookupLimit.get() + 3 * (kPacScriptRunLimit.get() + kPacScriptStopGrace.get());
}

// A script, or the code of why there is none, as found for one place (a URL, or detection).
struct FoundScript {
  std::shared_ptr<PacScript> script;
  std::uint32_t code = kErrorSuccess;
  std::string key;
};

}  // namespace

struct Session::State {
  std::string agent;
  ServiceSeams seams;
  PacRunQueue runs{"pac-run", kPacParallelRuns, kPacRunsPerDomain};
  // Ends the scripts' idle engines.
  std::shared_ptr<base::DelayedTasks> engine_timer = std::make_shared<base::DelayedTasks>("pac-idle");
  // Every script's engines start through it; the service's end closes it.
  std::shared_ptr<base::ClosingGate> engine_starts = std::make_shared<base::ClosingGate>();

  std::mutex callback_mutex;
  StatusCallback callback;
  std::uint32_t notifications = 0;

  // What was found for one place: the script (kept while it is reused, and across downloads
  // that bring the same text), whether a download is under way, and when a script overran.
  struct CacheEntry {
    std::optional<SteadyClock::time_point> found;
    std::shared_ptr<PacScript> script;
    std::uint32_t code = kErrorSuccess;
    bool loading = false;
    std::optional<SteadyClock::time_point> overran;
  };
  std::mutex cache_mutex;
  std::condition_variable loaded;
  std::map<std::string, CacheEntry, std::less<>> scripts;

  void notify(std::uint64_t context, std::uint32_t status, const AsyncResult* info) {
    StatusCallback target;
    {
      std::lock_guard lock(callback_mutex);
      if (!(notifications & status)) return;
      target = callback;
    }
    if (target) target(context, status, info);
  }

  ScriptFetch fetch() const { return ScriptFetch{seams.lookup, seams.dial}; }

  // The script for `key`, found anew by `find` when none was found within the reuse period. Only
  // one request finds it; the others wait for that one. A script that overran is not found again
  // until kPacOverrunPause has passed.
  template <class Find>
  FoundScript script_for(const std::string& key, std::uint32_t download_failure, Find find) {
    std::unique_lock lock(cache_mutex);
    std::shared_ptr<PacScript> previous;
    for (;;) {
      auto& entry = scripts[key];
      const auto now = SteadyClock::now();
      if (entry.overran && now - *entry.overran < kPacOverrunPause.get()) return {nullptr, kErrorBadAutoProxyScript, key};
      if (!entry.loading && entry.found && now - *entry.found < kPacScriptReuse.get()) return {entry.script, entry.code, key};
      if (!entry.loading) {
        entry.loading = true;
        previous = entry.script;
        break;
      }
      // The request finding it ends within its own limits; a find that never ends (a fault of
      // ours) must not hold every thread that runs scripts.
      if (!loaded.wait_for(lock, longest_find(), [&] { return !scripts[key].loading; })) return {nullptr, kErrorTimeout, key};
    }
    lock.unlock();

    FoundScript found{nullptr, kErrorSuccess, key};
    bool overran = false;
    auto text = find();
    if (!text) {
      log::debug(kLogTarget, "The proxy configuration script could not be downloaded: {}", text.error());
      found.code = download_failure;
    } else if (previous && !previous->overran() && previous->text() == *text) {
      // The same script again: its engines and its lookups serve on.
      found.script = std::move(previous);
    } else {
      auto script = std::make_shared<PacScript>(std::move(*text),
                                                PacScriptHost{seams.engine_program, seams.lookup, engine_timer, engine_starts});
      auto load = script->load();
      if (load.answer) {
        found.script = std::move(script);
      } else {
        log::debug(kLogTarget, "{}", load.answer.error());
        found.code = kErrorBadAutoProxyScript;
        overran = load.overran;
      }
    }

    lock.lock();
    auto& entry = scripts[key];
    entry.loading = false;
    // A failed download is not kept: the next request tries again (the caller skips for a while).
    if (text) {
      entry.found = SteadyClock::now();
      entry.script = found.script;
      entry.code = found.code;
      if (overran) entry.overran = entry.found;
    }
    loaded.notify_all();
    return found;
  }

  void note_overran(const std::string& key) {
    std::shared_ptr<PacScript> ended;
    {
      std::lock_guard lock(cache_mutex);
      auto& entry = scripts[key];
      entry.overran = SteadyClock::now();
      ended = std::move(entry.script);
    }
  }

  void close() {
    runs.close();
    engine_starts->close();
    // The scripts found go now, with their idle engines; one being found goes with the request
    // finding it, which can start no engine for it any more.
    reset_scripts();
  }

  void reset_scripts() {
    std::vector<std::shared_ptr<PacScript>> dropped;
    {
      std::lock_guard lock(cache_mutex);
      for (auto it = scripts.begin(); it != scripts.end();) {
        auto& entry = it->second;
        // A script being found is kept by the request finding it.
        if (entry.loading) {
          ++it;
          continue;
        }
        dropped.push_back(std::move(entry.script));
        if (entry.overran) {
          entry.found.reset();
          ++it;
        } else {
          it = scripts.erase(it);
        }
      }
    }
    // Their engines end outside the lock.
  }

  FoundScript detected_script() {
    return script_for(std::string(kDetectionKey), kErrorAutodetectionFailed, [&] { return download_detected_script(fetch()); });
  }

  FoundScript configured_script(const std::string& configured) {
    auto url = configured_script_url(configured);
    if (!url) return FoundScript{nullptr, kErrorUnableToDownloadScript, configured};
    return script_for(*url, kErrorUnableToDownloadScript, [&] { return download_script(*url, fetch()); });
  }
};

struct Resolver::Request {
  std::mutex mutex;
  bool started = false;
  bool closed = false;  // the resolver was closed: a request not yet run is dropped
  bool done = false;
  std::uint32_t code = kErrorSuccess;
  ProxyResult result;
};

namespace {

struct Outcome {
  std::uint32_t code = kErrorSuccess;
  ProxyResult result;
};

Outcome run_request(Session::State& session, const std::string& url, const AutoProxyOptions& options,
                    const std::optional<std::string>& configured) {
  FoundScript found{nullptr, kErrorAutodetectionFailed, {}};
  if (options.flags & kAutoProxyAutoDetect) found = session.detected_script();
  if (!found.script && (options.flags & kAutoProxyConfigUrl) && configured) found = session.configured_script(*configured);
  if (!found.script) return Outcome{found.code, {}};

  auto parsed = base::Url::parse(url);
  std::string host = parsed && parsed->host() ? parsed->hostname() : std::string();
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  auto run = found.script->find_proxy_for_url(url, host);
  if (run.overran) session.note_overran(found.key);
  if (!run.answer) {
    log::debug(kLogTarget, "The proxy configuration script gave no answer: {}", run.answer.error());
    return Outcome{kErrorBadAutoProxyScript, {}};
  }
  Outcome outcome;
  for (const auto& entry : parse_pac_result(*run.answer)) {
    ProxyResultEntry out;
    out.proxy = entry.proxy;
    if (entry.proxy) {
      out.proxy_host = to_wide(entry.host);
      out.scheme = static_cast<std::uint32_t>(entry.scheme);
      out.port = entry.port;
    }
    outcome.result.entries.push_back(std::move(out));
  }
  return outcome;
}

}  // namespace

std::shared_ptr<Session> Session::open(std::string agent, ServiceSeams seams) {
  if (!seams.lookup || !seams.dial) return nullptr;
  if (seams.engine_program.empty()) seams.engine_program = platform::script_helper_program();
  auto state = std::make_shared<State>();
  state->agent = std::move(agent);
  state->seams = std::move(seams);
  return std::shared_ptr<Session>(new Session(std::move(state)));
}

Session::~Session() = default;

void Session::set_status_callback(StatusCallback callback, std::uint32_t notifications) {
  std::lock_guard lock(state_->callback_mutex);
  state_->callback = std::move(callback);
  state_->notifications = notifications;
}

std::uint32_t Session::create_proxy_resolver(std::unique_ptr<Resolver>& resolver) {
  resolver.reset(new Resolver(state_));
  return kErrorSuccess;
}

void Session::reset_scripts() { state_->reset_scripts(); }

void Session::close() { state_->close(); }

Resolver::Resolver(std::shared_ptr<Session::State> session)
    : session_(std::move(session)), request_(std::make_shared<Request>()) {}

Resolver::~Resolver() {
  std::lock_guard lock(request_->mutex);
  request_->closed = true;
}

std::uint32_t Resolver::get_proxy_for_url_ex(const std::u16string& url, const AutoProxyOptions& options,
                                             std::uint64_t context) {
  auto url_text = from_wide(url);
  std::optional<std::string> configured;
  if (options.auto_config_url) {
    configured = from_wide(*options.auto_config_url);
    if (!configured) return kErrorInvalidParameter;
  }
  if (!url_text || (options.flags & (kAutoProxyAutoDetect | kAutoProxyConfigUrl)) == 0) return kErrorInvalidParameter;
  {
    std::lock_guard lock(request_->mutex);
    if (request_->started) return kErrorIncorrectHandleState;
    request_->started = true;
  }
  // Runs are shared out by the site they are for: the registrable domain of the URL's host.
  auto parsed = base::Url::parse(*url_text);
  std::string site = parsed && parsed->host() ? base::registrable_domain(parsed->hostname()) : std::string();
  bool queued = session_->runs.submit(site, [session = session_, request = request_, url = std::move(*url_text), options,
                                             configured = std::move(configured), context] {
    {
      std::lock_guard lock(request->mutex);
      if (request->closed) return;
    }
    auto outcome = run_request(*session, url, options, configured);
    {
      std::lock_guard lock(request->mutex);
      request->code = outcome.code;
      request->result = std::move(outcome.result);
      request->done = true;
    }
    if (outcome.code == kErrorSuccess) {
      session->notify(context, kStatusGetProxyForUrlComplete, nullptr);
    } else {
      AsyncResult info{outcome.code};
      session->notify(context, kStatusRequestError, &info);
    }
  });
  return queued ? kErrorIoPending : kErrorNotEnoughMemory;
}

std::uint32_t Resolver::get_proxy_result(ProxyResult& result) {
  std::lock_guard lock(request_->mutex);
  if (!request_->done || request_->code != kErrorSuccess) return kErrorIncorrectHandleState;
  result = request_->result;
  return kErrorSuccess;
}

std::u16string to_wide(std::string_view text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    auto byte = static_cast<unsigned char>(text[i]);
    char32_t code = 0xfffd;
    std::size_t length = byte < 0x80 ? 1 : byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc0 ? 2 : 1;
    if (length == 1) {
      code = byte < 0x80 ? byte : 0xfffd;
    } else if (i + length <= text.size()) {
      code = byte & (0xff >> (length + 1));
      for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    } else {
      length = text.size() - i;
    }
    i += length;
    if (code >= 0x10000 && code <= 0x10ffff) {
      code -= 0x10000;
      out.push_back(static_cast<char16_t>(0xd800 + (code >> 10)));
      out.push_back(static_cast<char16_t>(0xdc00 + (code & 0x3ff)));
    } else {
      out.push_back(static_cast<char16_t>(code > 0x10ffff ? 0xfffd : code));
    }
  }
  out.push_back(u'\0');
  return out;
}

std::optional<std::string> from_wide(const std::u16string& text) {
  std::string out;
  std::size_t end = text.size();
  if (end > 0 && text[end - 1] == u'\0') --end;
  for (std::size_t i = 0; i < end; ++i) {
    char32_t code = text[i];
    if (code >= 0xd800 && code <= 0xdbff) {
      if (i + 1 >= end || text[i + 1] < 0xdc00 || text[i + 1] > 0xdfff) return std::nullopt;
      code = 0x10000 + ((code - 0xd800) << 10) + (text[++i] - 0xdc00);
    } else if (code >= 0xdc00 && code <= 0xdfff) {
      return std::nullopt;
    }
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
    }
  }
  return out;
}

}  // namespace rorer_edazuri::browser_proxy::pac::service
