#pragma once
// The script service the proxy asks which proxies a URL goes through when the user's settings ask
// for automatic configuration. It keeps the shape of a system proxy-resolution service, so that the
// resolution (pac_resolution.h) asks it the way such clients do: a session opened once, resolvers
// made from it, an asynchronous request that carries a context value and completes through the
// session's status callback on a thread of the service's own, and the result entries fetched
// afterwards. Its result codes are the codes such a service reports.
//
// Behind that surface the service finds the script (the configured URL, or the name "wpad" for
// automatic detection; pac_download.h), and runs FindProxyForURL in the script's engine processes
// (pac_script.h) on threads of its own, at most kPacParallelRuns at once for the whole shell, and
// so at most that many engine processes for a script. Requests beyond wait, holding no thread,
// in turns by the registrable domain of the host they ask about; one domain's runs take at most
// kPacRunsPerDomain of the places, so a page whose runs all wait on names that never answer leaves
// places free for every other site.
//
// A script is untrusted code from the network: whoever answers its URL or the name "wpad" wrote
// it. It runs in a process that is killed at its limit, and can reach nothing of the machine but
// name lookups, each with a limit of its own. A script that ran past a limit is not downloaded or
// run again for kPacOverrunPause, unless its URL changes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/browser_net/pac/pac_lookups.h"
#include "app/browser_net/proxy/proxy_options.h"

namespace rorer_edazuri::browser_proxy::pac::service {

// Result codes.
inline constexpr std::uint32_t kErrorSuccess = 0;
inline constexpr std::uint32_t kErrorIoPending = 997;
inline constexpr std::uint32_t kErrorTimeout = 1460;
inline constexpr std::uint32_t kErrorIncorrectHandleState = 12019;
inline constexpr std::uint32_t kErrorBadAutoProxyScript = 12166;
inline constexpr std::uint32_t kErrorUnableToDownloadScript = 12167;
inline constexpr std::uint32_t kErrorAutodetectionFailed = 12180;

// Notifications of the status callback, and the flags that ask for them.
inline constexpr std::uint32_t kStatusGetProxyForUrlComplete = 0x1000000;
inline constexpr std::uint32_t kStatusRequestError = 0x200000;
inline constexpr std::uint32_t kNotifyProxyNotifications = kStatusGetProxyForUrlComplete | kStatusRequestError;

// The options of one request.
inline constexpr std::uint32_t kAutoProxyAutoDetect = 1;
inline constexpr std::uint32_t kAutoProxyConfigUrl = 2;
inline constexpr std::uint32_t kAutoDetectTypeDhcp = 1;
inline constexpr std::uint32_t kAutoDetectTypeDnsA = 2;

// Schemes of a result entry.
inline constexpr std::uint32_t kSchemeHttp = 1;
inline constexpr std::uint32_t kSchemeHttps = 2;
inline constexpr std::uint32_t kSchemeSocks = 4;

struct AutoProxyOptions {
  std::uint32_t flags = 0;
  std::uint32_t auto_detect_flags = 0;
  std::optional<std::u16string> auto_config_url;
  // Logging on with the user's credentials when the script's server asks is not imitated: no
  // credentials ever go to it.
  bool auto_logon_if_challenged = false;
};

struct ProxyResultEntry {
  bool proxy = false;   // false: go direct
  bool bypass = false;  // never set by this service
  std::optional<std::u16string> proxy_host;
  std::uint32_t scheme = 0;
  std::uint16_t port = 0;
};

struct ProxyResult {
  std::vector<ProxyResultEntry> entries;
};

// The error code of a request-error notification.
struct AsyncResult {
  std::uint32_t error = 0;
};

using AsyncLookup = pac::AsyncLookup;

// Called on the service's threads with the request's context value, the notification, and for a
// request error its AsyncResult (null for other notifications).
using StatusCallback = std::function<void(std::uint64_t context, std::uint32_t status, const AsyncResult* info)>;

// How the service reaches the network (the proxy's resolver and dialer), and the program its
// scripts run in.
struct ServiceSeams {
  AsyncLookup lookup;
  Dialer dial;
  // The script helper beside the executable when empty.
  std::filesystem::path engine_program;
};

class Resolver;

class Session {
 public:
  // Nothing when the service cannot be opened. The agent names the program in requests.
  static std::shared_ptr<Session> open(std::string agent, ServiceSeams seams);
  ~Session();

  void set_status_callback(StatusCallback callback, std::uint32_t notifications);
  // A new resolver in `resolver`; 0, or the error code.
  std::uint32_t create_proxy_resolver(std::unique_ptr<Resolver>& resolver);
  // Forgets the scripts found so far: each goes, with its engines, once no run holds it, and the
  // next request finds its script anew. What is known of scripts that overran stays.
  void reset_scripts();
  // Ends the service for good (its user stops): requests not yet run are dropped and later ones
  // refused, and no script engine starts from here on; an engine whose process is starting now
  // has started, or failed to, when this returns. Idle engines end at once, busy ones as their
  // runs end.
  void close();

  struct State;

 private:
  explicit Session(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Closing a resolver (dropping it) while its request runs lets the request end unobserved; a
// request that has not started by then is never run.
class Resolver {
 public:
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Starts resolving `url` (NUL-terminated UTF-16). kErrorIoPending: the answer comes through the
  // status callback with `context`; any other value is an error at once.
  std::uint32_t get_proxy_for_url_ex(const std::u16string& url, const AutoProxyOptions& options, std::uint64_t context);
  // After completion: the entries, in the script's order. 0, or the error code.
  std::uint32_t get_proxy_result(ProxyResult& result);

  struct Request;

 private:
  friend class Session;
  explicit Resolver(std::shared_ptr<Session::State> session);
  std::shared_ptr<Session::State> session_;
  std::shared_ptr<Request> request_;
};

// Text to and from the NUL-terminated UTF-16 the service takes. from_wide gives nothing for text
// that is not valid UTF-16 (a lone surrogate); the terminating NUL is dropped.
std::u16string to_wide(std::string_view text);
std::optional<std::string> from_wide(const std::u16string& text);

}  // namespace rorer_edazuri::browser_proxy::pac::service
