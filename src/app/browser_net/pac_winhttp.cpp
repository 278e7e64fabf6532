/*
 * Answers which proxies a URL goes through by downloading a configuration script and calling its
 * FindProxyForURL in a sandbox. Each request runs on a detached thread: run_request takes the
 * detected script or else the configured one, calls it, and the thread stores the entries in the
 * shared Request before notifying the session's callback. Scripts are cached in Session::State and
 * shared between requests, with calls into one script taken in turn. A client must set the status
 * callback before starting a request, and can fetch the result only once the request has completed
 * with success.
 */
#include "app/browser_net/pac_winhttp.h"

#include <asio/ip/host_name.hpp>
#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "app/browser_net/pac_limits.h"
#include "app/browser_net/pac_prelude.h"
#include "app/browser_net/pac_result.h"
#include "base/http_client.h"
#include "base/log.h"
#include "base/script_sandbox.h"
#include "base/thread.h"
#include "base/url.h"

namespace rorer_edazuri::browser_proxy::pac::winhttp {

namespace {

constexpr std::string_view kLogTarget = "rorer_edazuri::browser_proxy::pac::winhttp";
constexpr std::uint32_t kErrorNotEnoughMemory = 8;
constexpr std::uint32_t kErrorInvalidParameter = 87;
constexpr std::string_view kDetectionName = "wpad";
// The cache key of the detected script. Keys of configured scripts are serialized http(s) URLs, so
// the two kinds cannot collide.
constexpr std::string_view kDetectionKey = "detected: wpad";

using SteadyClock = std::chrono::steady_clock;
using Addresses = std::vector<base::IpAddress>;

// Runs a blocking lookup through the resolver seam on a thread of its own and waits for it at most
// `limit`. A lookup that takes longer is left to end by itself; its answer is dropped.
std::optional<Addresses> lookup_within(const NameResolver& resolve, std::string host, base::Millis limit) {
  // Owned jointly by the waiter and the lookup thread, because the waiter may leave at its limit
  // while the thread still has an answer to write.
  struct Meeting {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<base::Result<Addresses>> answer;
  };
  auto meeting = std::make_shared<Meeting>();
  auto thread = base::NamedThread::spawn("pac-lookup", [meeting, resolve, host = std::move(host)] {
    auto answer = resolve(host, 0);
    // The lock is taken only after the blocking lookup has ended. Held during it, it would keep
    // the waiter from returning at its limit.
    std::lock_guard lock(meeting->mutex);
    meeting->answer = std::move(answer);
    meeting->done.notify_all();
  });
  if (!thread) return std::nullopt;
  thread->detach();
  std::unique_lock lock(meeting->mutex);
  if (!meeting->done.wait_for(lock, limit, [&] { return meeting->answer.has_value(); })) return std::nullopt;
  // A failed lookup looks the same to callers as one that ran out of time or whose thread could
  // not start.
  if (!meeting->answer->ok()) return std::nullopt;
  return std::move(meeting->answer->value());
}

// The first IPv4 address in the resolver's order, or nothing when the lookup failed or gave IPv6
// addresses only.
std::optional<base::IpAddress> first_v4(const std::optional<Addresses>& addresses) {
  if (!addresses) return std::nullopt;
  for (const auto& address : *addresses) {
    if (address.is_v4()) return address;
  }
  return std::nullopt;
}

// A script loaded into its sandbox, with the prelude and the three lookup functions beside it.
// Calls into one script are taken one at a time.
struct LoadedScript {
  std::mutex mutex;
  // The run limit is read when the script is made, so a change to kPacScriptRunLimit applies to
  // scripts loaded afterwards.
  base::ScriptSandbox sandbox{base::ScriptLimits{kPacHeapBytes, kPacScriptRunLimit.get()}};
};

// A script, or the code of why there is none, as found for one place (a URL, or detection).
struct FoundScript {
  std::shared_ptr<LoadedScript> script;
  std::uint32_t code = kErrorSuccess;
};

// Prepares the sandbox in a fixed order: lookup functions, prelude, script text, then the check
// for the entry point. It takes no lock on the script, because the caller shares it with other
// threads only after this has succeeded.
std::uint32_t load_script(LoadedScript& loaded, const std::string& text, const ServiceSeams& seams) {
  auto& sandbox = loaded.sandbox;
  // Copied into each lookup function, since those stay in the sandbox and are called long after
  // this method has returned.
  NameResolver resolve = seams.resolve;
  bool defined =
      sandbox.define_function("dnsResolve",
                              [resolve](const std::vector<std::string>& arguments) -> base::Result<base::Json> {
                                if (arguments.empty()) return base::Json(nullptr);
                                auto address = first_v4(lookup_within(resolve, arguments[0], kPacDnsResolveLimit.get()));
                                return address ? base::Json(address->to_string()) : base::Json(nullptr);
                              }) &&
      sandbox.define_function("isResolvable",
                              [resolve](const std::vector<std::string>& arguments) -> base::Result<base::Json> {
                                if (arguments.empty()) return base::Json(false);
                                auto addresses = lookup_within(resolve, arguments[0], kPacIsResolvableLimit.get());
                                // IPv6 addresses count here, unlike in dnsResolve: for a name with
                                // IPv6 addresses only, isResolvable gives true and dnsResolve
                                // gives null.
                                return base::Json(addresses && !addresses->empty());
                              }) &&
      sandbox.define_function("myIpAddress", [resolve](const std::vector<std::string>&) -> base::Result<base::Json> {
        auto addresses = lookup_within(resolve, asio::ip::host_name(), kPacMyIpAddressLimit.get());
        if (addresses) {
          for (const auto& address : *addresses) {
            if (address.is_v4() && address.bytes()[0] != 127) return base::Json(address.to_string());
          }
        }
        return base::Json("127.0.0.1");
      });
  if (!defined) return kErrorBadAutoProxyScript;
  // Runs before the script so that what the prelude defines already exists while the script's own
  // top-level code runs.
  if (!sandbox.evaluate(pac_prelude())) return kErrorBadAutoProxyScript;
  if (auto run = sandbox.evaluate(text); !run) {
    log::debug(kLogTarget, "The proxy configuration script failed to load: {}", run.error());
    return kErrorBadAutoProxyScript;
  }
  // typeof gives "undefined" for a name that was never declared instead of throwing, so a script
  // that loads well but lacks the function ends here as a bad script.
  auto kind = sandbox.evaluate("typeof FindProxyForURL");
  if (!kind || *kind != base::Json("function")) return kErrorBadAutoProxyScript;
  return kErrorSuccess;
}

// The configured script URL as an http(s) URL without fragment, with any user name and password
// left out: credentials in it are never sent, the download goes to the same place without them.
std::optional<std::string> configured_script_url(std::string_view text) {
  auto url = base::Url::parse(text);
  if (!url || (url->scheme() != "http" && url->scheme() != "https") || !url->host()) return std::nullopt;
  if (!url->has_credentials()) return url->serialize(true);
  auto plain = base::Url::parse(fmt::format("{}//{}{}{}", url->protocol(), url->host_with_port(), url->pathname(), url->search()));
  if (!plain) return std::nullopt;
  return plain->serialize(true);
}

// Where a redirect leads, resolved against the URL that answered it: an http(s) URL without user
// name or password (without fragment), or nothing.
std::optional<std::string> redirect_target(std::string_view location, const std::string& from) {
  // The base URL lets a relative location work: "/new.pac" stays on the server that answered. A
  // target with credentials is refused, whereas configured_script_url strips them.
  auto url = base::Url::parse(location, from);
  if (!url || (url->scheme() != "http" && url->scheme() != "https") || !url->host() || url->has_credentials()) {
    return std::nullopt;
  }
  return url->serialize(true);
}

// Other 3xx codes, such as 304, are not followed and end as an error in download_script.
bool is_redirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// Downloads a script without any proxy, following at most kPacMaxRedirects redirects, each to an
// http(s) URL without credentials, all within kPacFetchLimit. `host` names the server in the
// first request when the URL holds its address instead.
base::Result<std::string> download_script(std::string url, std::optional<std::string> host) {
  // One deadline covers the whole chain, and each request gets only what is left: after a first
  // answer that took 3 of the 5 seconds, the next request has 2.
  const auto deadline = SteadyClock::now() + kPacFetchLimit.get();
  for (int redirects = 0;; ++redirects) {
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    // The cast drops fractions of a millisecond, so a remainder under 1 ms counts as used up and a
    // timeout of zero is never handed to the client.
    if (remaining.count() <= 0) return base::err(fmt::format("The download of {} took too long.", url));
    base::HttpClientOptions options;
    options.timeout = remaining;
    options.web_only = true;
    options.max_body_bytes = kPacScriptMaxBytes;
    auto client = base::HttpClient::build(options);
    if (!client) return std::move(client).take_error();
    base::HttpRequest request;
    request.url = url;
    if (host) request.headers.emplace_back("Host", *host);
    auto response = client->send(request);
    if (!response) return std::move(response).take_error();
    if (is_redirect(response->status)) {
      auto location = response->header("location");
      if (!location) return base::err(fmt::format("{} redirected without saying where.", url));
      // The counter is 0 at the first request, so with a limit of 3 the redirects met at 0, 1 and
      // 2 are followed and a fourth fails: at most four requests in all.
      if (redirects == kPacMaxRedirects) return base::err(fmt::format("{} redirected too many times.", url));
      auto next = redirect_target(*location, url);
      if (!next) return base::err(fmt::format("{} redirected to an address that is not a plain http(s) URL.", url));
      url = std::move(*next);
      // The name belongs to the first server only; the redirect's URL names its own host, and
      // keeping the old header would ask the new server for the wrong site.
      host.reset();
      continue;
    }
    if (response->status < 200 || response->status > 299) {
      return base::err(fmt::format("{} answered {}.", url, response->status));
    }
    return std::move(response->body);
  }
}

// The form an address takes in a URL: ::1 with port 80 must read [::1]:80, or its colons would run
// into the port.
std::string bracketed(const base::IpAddress& address) {
  return address.is_v6() ? fmt::format("[{}]", address.to_string()) : address.to_string();
}

}  // namespace

// Kept alive by the session, its resolvers and the request threads together. The two mutexes guard
// separate things and are never held at once, nor while a callback, a download or a script runs.
struct Session::State {
  std::string agent;
  ServiceSeams seams;

  std::mutex callback_mutex;
  StatusCallback callback;
  std::uint32_t notifications = 0;

  // Holds a script that failed to load as well, with its code and a null script, so a bad script
  // is not downloaded again within the reuse period.
  struct CacheEntry {
    SteadyClock::time_point found;
    FoundScript found_script;
  };
  std::mutex cache_mutex;
  std::map<std::string, CacheEntry, std::less<>> scripts;

  void notify(std::uint64_t context, std::uint32_t status, const AsyncResult* info) {
    StatusCallback target;
    {
      std::lock_guard lock(callback_mutex);
      if (!(notifications & status)) return;
      // Copied so that the call happens outside the lock: the callback may then set another
      // callback without deadlock. A callback just replaced can still receive a notification
      // already on its way.
      target = callback;
    }
    if (target) target(context, status, info);
  }

  // The script for `key`, found anew by `find` when none was found within the reuse period.
  template <class Find>
  FoundScript script_for(const std::string& key, std::uint32_t download_failure, Find find) {
    {
      // Released before the search, so a slow download for one key does not hold up the others.
      // Requests that miss at the same time each search, and the last to finish leaves its entry.
      std::lock_guard lock(cache_mutex);
      auto it = scripts.find(key);
      // The age counts from the end of loading, and using the script does not extend it: at 30
      // seconds it is downloaded anew even if it was in constant use.
      if (it != scripts.end() && SteadyClock::now() - it->second.found < kPacScriptReuse.get()) {
        return it->second.found_script;
      }
    }
    FoundScript found;
    auto text = find();
    if (!text) {
      log::debug(kLogTarget, "The proxy configuration script could not be downloaded: {}", text.error());
      found.code = download_failure;
      // A failed download is not kept: the next request tries again (the caller skips for a while).
      return found;
    }
    auto script = std::make_shared<LoadedScript>();
    found.code = load_script(*script, *text, seams);
    if (found.code == kErrorSuccess) found.script = std::move(script);
    std::lock_guard lock(cache_mutex);
    // Replacing an entry does not end a script another request is still calling, since that
    // request holds its own pointer.
    scripts[key] = CacheEntry{SteadyClock::now(), found};
    return found;
  }

  FoundScript detected_script() {
    return script_for(std::string(kDetectionKey), kErrorAutodetectionFailed, [&]() -> base::Result<std::string> {
      // No DHCP here: the single name "wpad", asked as it is (no search domains tried).
      auto address = lookup_within(seams.resolve, std::string(kDetectionName), kPacDetectionLookupLimit.get());
      if (!address || address->empty()) return base::err("The name wpad could not be resolved.");
      // Only the first address is tried. The URL below is built from the address and port that
      // dial returns, not from the ones passed to it, while the Host header still says wpad.
      auto target = seams.dial(SocketAddress{address->front(), 80});
      if (!target) return base::err("The wpad server cannot be reached.");
      return download_script(fmt::format("http://{}:{}/wpad.dat", bracketed(target->ip), target->port),
                             std::string(kDetectionName));
    });
  }

  FoundScript configured_script(const std::string& configured) {
    auto url = configured_script_url(configured);
    // Reported like a failed download and never cached, as there is no valid URL to use as a key.
    if (!url) return FoundScript{nullptr, kErrorUnableToDownloadScript};
    // The cleaned URL is the key, so settings that differ only in credentials or fragment share
    // one script.
    return script_for(*url, kErrorUnableToDownloadScript, [&] { return download_script(*url, std::nullopt); });
  }
};

// Shared by the resolver and its thread, with the mutex guarding every field. started is never
// cleared, so a resolver serves one request.
struct Resolver::Request {
  std::mutex mutex;
  bool started = false;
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
  FoundScript found{nullptr, kErrorAutodetectionFailed};
  if (options.flags & kAutoProxyAutoDetect) found = session.detected_script();
  // The configured URL is tried only when detection found no script, and its code then replaces
  // the detection's. A detected script that loads but fails when called does not lead here.
  if (!found.script && (options.flags & kAutoProxyConfigUrl) && configured) found = session.configured_script(*configured);
  if (!found.script) return Outcome{found.code, {}};

  auto parsed = base::Url::parse(url);
  std::string host = parsed && parsed->host() ? parsed->hostname() : std::string();
  // The script gets an IPv6 host without brackets: [::1] is passed as ::1. A URL that does not
  // parse gives an empty host.
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  base::Result<base::Json> answer = base::Json(nullptr);
  {
    // Held for the call alone. The lock belongs to one script, so requests using different scripts
    // do not wait for each other.
    std::lock_guard lock(found.script->mutex);
    answer = found.script->sandbox.call("FindProxyForURL", {url, host});
  }
  if (!answer || !answer->is_string()) {
    log::debug(kLogTarget, "The proxy configuration script gave no answer: {}",
               answer ? std::string("not a string") : answer.error());
    return Outcome{kErrorBadAutoProxyScript, {}};
  }
  Outcome outcome;
  for (const auto& entry : parse_pac_result(answer->get<std::string>())) {
    ProxyResultEntry out;
    out.proxy = entry.proxy;
    if (entry.proxy) {
      out.proxy_host = to_wide(entry.host);
      // The parser's scheme values must equal the kScheme constants, because
      // routes_from_proxy_result compares this number with them.
      out.scheme = static_cast<std::uint32_t>(entry.scheme);
      out.port = entry.port;
    }
    outcome.result.entries.push_back(std::move(out));
  }
  return outcome;
}

}  // namespace

std::shared_ptr<Session> Session::open(std::string agent, ServiceSeams seams) {
  // Both seams are required: every script lookup needs the resolver, and detection needs the
  // dialer.
  if (!seams.resolve || !seams.dial) return nullptr;
  auto state = std::make_shared<State>();
  state->agent = std::move(agent);
  state->seams = std::move(seams);
  return std::shared_ptr<Session>(new Session(std::move(state)));
}

// Gives up only the session's own hold on the state. A request under way keeps the state alive and
// still notifies.
Session::~Session() = default;

void Session::set_status_callback(StatusCallback callback, std::uint32_t notifications) {
  // Both fields change under one lock, so notify cannot pair a new callback with the old mask.
  std::lock_guard lock(state_->callback_mutex);
  state_->callback = std::move(callback);
  state_->notifications = notifications;
}

std::uint32_t Session::create_proxy_resolver(std::unique_ptr<Resolver>& resolver) {
  resolver.reset(new Resolver(state_));
  return kErrorSuccess;
}

Resolver::Resolver(std::shared_ptr<Session::State> session)
    : session_(std::move(session)), request_(std::make_shared<Request>()) {}

// A running request is not stopped: its thread holds the Request and the session state itself,
// finishes, and stores a result that nobody reads.
Resolver::~Resolver() = default;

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
    // Reached only with valid arguments, so a call refused for its parameters leaves the resolver
    // free for another try.
    std::lock_guard lock(request_->mutex);
    if (request_->started) return kErrorIncorrectHandleState;
    request_->started = true;
  }
  auto thread = base::NamedThread::spawn(
      "pac-resolve", [session = session_, request = request_, url = std::move(*url_text), options,
                      configured = std::move(configured), context] {
        auto outcome = run_request(*session, url, options, configured);
        {
          // The result is stored before the notification, and the lock is released first, so the
          // callback can itself call get_proxy_result, which takes the same mutex.
          std::lock_guard lock(request->mutex);
          request->code = outcome.code;
          request->result = std::move(outcome.result);
          request->done = true;
        }
        if (outcome.code == kErrorSuccess) {
          session->notify(context, kStatusGetProxyForUrlComplete, nullptr);
        } else {
          // Lives on this thread's stack: the callback must copy the code, as the pointer is good
          // only during the call.
          AsyncResult info{outcome.code};
          session->notify(context, kStatusRequestError, &info);
        }
      });
  // No thread means no callback will come, so the error is returned at once.
  if (!thread) return kErrorNotEnoughMemory;
  thread->detach();
  return kErrorIoPending;
}

std::uint32_t Resolver::get_proxy_result(ProxyResult& result) {
  std::lock_guard lock(request_->mutex);
  // Before completion and after a failure the answer is the same code; the reason for a failure
  // comes only through the callback.
  if (!request_->done || request_->code != kErrorSuccess) return kErrorIncorrectHandleState;
  result = request_->result;
  return kErrorSuccess;
}

std::u16string to_wide(std::string_view text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    auto byte = static_cast<unsigned char>(text[i]);
    char32_t code = 0xfffd;
    // The lead byte gives the sequence length. A stray continuation byte, 0x80 to 0xbf, counts as
    // one byte and becomes U+FFFD.
    std::size_t length = byte < 0x80 ? 1 : byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc0 ? 2 : 1;
    if (length == 1) {
      code = byte < 0x80 ? byte : 0xfffd;
    } else if (i + length <= text.size()) {
      // The mask keeps the lead byte's payload bits. For E2 82 AC the length is 3 and the mask
      // 0x0f, leaving 2; adding six bits from each following byte gives 0x82, then 0x20AC.
      code = byte & (0xff >> (length + 1));
      for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    } else {
      // A sequence cut off by the end of the text is consumed whole and gives a single U+FFFD.
      length = text.size() - i;
    }
    i += length;
    if (code >= 0x10000 && code <= 0x10ffff) {
      // Above U+FFFF a surrogate pair is needed: U+1F600 less 0x10000 is 0xF600, whose upper bits
      // 0x3D and lower bits 0x200 give D83D DE00.
      code -= 0x10000;
      out.push_back(static_cast<char16_t>(0xd800 + (code >> 10)));
      out.push_back(static_cast<char16_t>(0xdc00 + (code & 0x3ff)));
    } else {
      out.push_back(static_cast<char16_t>(code > 0x10ffff ? 0xfffd : code));
    }
  }
  // The NUL is part of the string's size, so empty text yields one unit. from_wide takes off
  // exactly one.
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
      // Joins the pair and steps past its second half: D83D DE00 gives 0x10000 + 0xF400 + 0x200,
      // which is U+1F600.
      code = 0x10000 + ((code - 0xd800) << 10) + (text[++i] - 0xdc00);
    } else if (code >= 0xdc00 && code <= 0xdfff) {
      return std::nullopt;
    }
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      // Two bytes carry 5 and 6 bits: U+00E9 splits into 3 and 0x29 and becomes C3 A9. The longer
      // forms below add six bits with each further byte.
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

}  // namespace rorer_edazuri::browser_proxy::pac::winhttp
