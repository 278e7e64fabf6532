/*
 * Turns a URL and the user's automatic-configuration settings into a list of proxy routes, or
 * nothing when the setup cannot be used. resolve_proxy_for_url makes an asynchronous request look
 * synchronous: it files a channel under a fresh context number, starts the request, and sleeps
 * until status_callback, running on another thread, finds that number and sends the code. The
 * session is opened once and shared by later calls, as is the list of waiters. A failure to find
 * the script is remembered for kPacSkipPeriod, during which the same settings give nothing at
 * once.
 */
#include "app/browser_net/pac_resolution.h"

#include <condition_variable>

#include "app/browser_net/pac_limits.h"
#include "base/ip_address.h"
#include "base/log.h"

namespace rorer_edazuri::browser_proxy::pac::winhttp {

namespace {

constexpr std::string_view kLogTarget = "rorer_edazuri::browser_proxy::pac::winhttp";
constexpr std::string_view kAgent = "Vozev";

using SteadyClock = std::chrono::steady_clock;

// Carries one code from the callback to its resolution. A code sent after the resolution stopped
// listening is dropped; sending never blocks.
struct OneSlotChannel {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<std::uint32_t> code;

  void send(std::uint32_t value) {
    std::lock_guard lock(mutex);
    if (!code) code = value;
    ready.notify_all();
  }
  std::optional<std::uint32_t> receive_until(SteadyClock::time_point deadline) {
    std::unique_lock lock(mutex);
    // The predicate is tested before sleeping, so a code sent before the wait began is not missed.
    // At the deadline the code is still empty, which the caller turns into kErrorTimeout.
    ready.wait_until(lock, deadline, [&] { return code.has_value(); });
    return code;
  }
};

}  // namespace

// Held by shared_ptr here and in the session's callback, so a notification that arrives after the
// PacResolution is gone still finds a list to search.
struct PacResolution::Waiters {
  struct Entry {
    std::uint64_t context;
    std::shared_ptr<OneSlotChannel> channel;
  };
  std::mutex mutex;
  std::vector<Entry> entries;
};

void status_callback(const std::shared_ptr<PacResolution::Waiters>& waiters, std::uint64_t context,
                     std::uint32_t status, const AsyncResult* info) {
  std::uint32_t code = 0;
  if (status == kStatusGetProxyForUrlComplete) {
    code = kErrorSuccess;
  } else if (status == kStatusRequestError && info) {
    code = info->error;
  } else {
    return;
  }
  std::lock_guard lock(waiters->mutex);
  auto& entries = waiters->entries;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].context != context) continue;
    // The channel is taken out first because the last entry then overwrites this slot; the order
    // of entries does not matter. A context no longer listed, as after a timeout, sends nothing.
    auto channel = std::move(entries[i].channel);
    entries[i] = std::move(entries.back());
    entries.pop_back();
    channel->send(code);
    return;
  }
}

std::vector<ProxyRoute> routes_from_proxy_result(const ProxyResult& result) {
  std::vector<ProxyRoute> routes;
  for (const auto& entry : result.entries) {
    if (!entry.proxy) {
      routes.emplace_back(DirectRoute{});
      continue;
    }
    if (!entry.proxy_host) continue;
    auto host = from_wide(*entry.proxy_host);
    if (!host) continue;
    // A bare IPv6 address gets brackets to keep its colons apart from the port: host ::1 with port
    // 3128 becomes [::1]:3128.
    if (base::IpAddress::parse_ipv6(*host)) *host = "[" + *host + "]";
    std::string authority = *host + ":" + std::to_string(entry.port);
    if (entry.scheme == kSchemeHttp) {
      routes.emplace_back(HttpRoute{std::move(authority), std::nullopt});
    } else if (entry.scheme == kSchemeSocks) {
      routes.emplace_back(Socks4Route{std::move(authority)});
    }
  }
  // An empty answer, or one whose entries were all left out (no usable host, or a scheme other
  // than HTTP and SOCKS), means going direct.
  if (routes.empty()) routes.emplace_back(DirectRoute{});
  return routes;
}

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

PacResolution::PacResolution(ServiceSeams seams) : seams_(std::move(seams)), waiters_(std::make_shared<Waiters>()) {}

Session* PacResolution::winhttp_handle() {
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

std::optional<std::vector<ProxyRoute>> PacResolution::fail(const PacConfigKey& key, std::uint32_t code) {
  log::info(kLogTarget, "browser proxy couldn't use the automatic proxy setup: {}", code);
  // A timeout or a bad script is not remembered here, so the next call asks again. One key is held
  // at a time: a later failure replaces it.
  if (code == kErrorUnableToDownloadScript || code == kErrorAutodetectionFailed) {
    std::lock_guard lock(skip_mutex_);
    skip_ = std::make_pair(key, SteadyClock::now());
  }
  return std::nullopt;
}

std::optional<std::vector<ProxyRoute>> PacResolution::resolve_proxy_for_url(
    const std::string& url, const std::optional<std::string>& auto_config_url, bool auto_detect) {
  PacConfigKey key{auto_detect, auto_config_url};
  {
    std::lock_guard lock(skip_mutex_);
    if (skip_ && skip_->first == key && SteadyClock::now() - skip_->second < kPacSkipPeriod.get()) return std::nullopt;
  }
  const auto wide_url = to_wide(url);
  Session* session = winhttp_handle();
  if (!session) return fail(key, kErrorSuccess);
  std::unique_ptr<Resolver> resolver;
  if (auto code = session->create_proxy_resolver(resolver); code != kErrorSuccess) return fail(key, code);

  const AutoProxyOptions options = auto_proxy_options(key);
  const std::uint64_t context = counter_.fetch_add(1);
  auto channel = std::make_shared<OneSlotChannel>();
  {
    // Filed before the request starts, since its callback can run before get_proxy_for_url_ex
    // returns.
    std::lock_guard lock(waiters_->mutex);
    waiters_->entries.push_back({context, channel});
  }
  std::uint32_t code = resolver->get_proxy_for_url_ex(wide_url, options, context);
  if (code == kErrorIoPending) {
    code = channel->receive_until(SteadyClock::now() + kPacWaitLimit.get()).value_or(kErrorTimeout);
  }
  {
    // Needed when no callback took the entry away: after a timeout, or when the request was
    // refused at once.
    std::lock_guard lock(waiters_->mutex);
    std::erase_if(waiters_->entries, [&](const Waiters::Entry& entry) { return entry.context == context; });
  }
  ProxyResult result;
  if (code == kErrorSuccess) code = resolver->get_proxy_result(result);
  if (code != kErrorSuccess) return fail(key, code);
  return routes_from_proxy_result(result);
}

}  // namespace rorer_edazuri::browser_proxy::pac::winhttp
