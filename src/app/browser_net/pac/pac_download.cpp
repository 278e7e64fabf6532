/*
 * Fetches a proxy script over http or https and follows redirects one by one, so that a redirect
 * to another server is resolved, screened and dialled before anything is sent there. Both public
 * downloads end in the same loop: a configured URL enters it without a pinned address, detection
 * enters it with the address dialled for wpad. One deadline covers all requests of the loop, and
 * each request gets a new client with the time that is left. A failure comes back as text that
 * names the URL or host concerned, or as the client's own error.
 */
#include "app/browser_net/pac/pac_download.h"

#include <fmt/format.h>

#include <variant>

#include "app/browser_net/proxy/address_screening.h"
#include "app/browser_net/pac/pac_limits.h"
#include "app/browser_net/proxy/public_host.h"
#include "base/http_client.h"
#include "base/url.h"

namespace rorer_edazuri::browser_proxy::pac {

namespace {

// The URL names no port, so it means 80, the port download_detected_script dials; the two must
// agree.
constexpr std::string_view kDetectionUrl = "http://wpad/wpad.dat";

std::string bracketed(const base::IpAddress& address) {
  return address.is_v6() ? fmt::format("[{}]", address.to_string()) : address.to_string();
}

std::string connect_text(const SocketAddress& address) { return fmt::format("{}:{}", bracketed(address.ip), address.port); }

// Where a redirect leads, resolved against the URL that answered it: an http(s) URL without user
// name or password (without fragment), or nothing.
std::optional<base::Url> redirect_target(std::string_view location, const std::string& from) {
  auto url = base::Url::parse(location, from);
  if (!url || (url->scheme() != "http" && url->scheme() != "https") || !url->host() || url->has_credentials()) {
    return std::nullopt;
  }
  return std::move(url).value();
}

// Other 3xx answers, such as 300 and 304, are not followed; they fail the loop's check for a 2xx
// status.
bool is_redirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

bool same_server(const base::Url& a, const base::Url& b) {
  return a.scheme() == b.scheme() && a.hostname() == b.hostname() && a.port_or_default() == b.port_or_default();
}

// The address a redirect to another server may connect to: the target's host must pass the
// address policy, its name resolved here, and the dialer's answer is where the download goes.
base::Result<SocketAddress> judged_address(const base::Url& target, const ScriptFetch& fetch,
                                           SteadyClock::time_point deadline) {
  const std::string where = target.serialize(true);
  // Built up front because two checks return it: a host that is not acceptable as written, and a
  // name whose addresses fail the screening.
  auto refused = base::err(fmt::format("The proxy configuration script redirected to {}, a local or private address.", where));
  auto host = parse_public_host(target.hostname());
  auto* parsed = std::get_if<base::UrlHost>(&host);
  if (!parsed) return refused;
  std::vector<base::IpAddress> addresses;
  if (parsed->is_address()) {
    addresses.push_back(parsed->ip());
  } else {
    // The lookup may not outlast the download: with 1 s left of the 5 s, it waits 1 s rather than
    // its own limit of 2 s.
    auto until = std::min(deadline, SteadyClock::now() + kPacDetectionLookupLimit.get());
    auto answer = lookup_until(fetch.lookup, parsed->name(), until);
    if (!answer || answer->empty()) {
      return base::err(fmt::format("The proxy configuration script redirected to {}, whose name could not be resolved.", where));
    }
    addresses = std::move(*answer);
  }
  // Addresses of the benchmarking block stand for public hosts only behind a resolver that hands
  // them out for every name; that is not worth a probe here, so they are refused too.
  if (screen_addresses(addresses) != ScreeningPass::allow) return refused;
  auto port = target.port_or_default();
  // All the addresses were screened, but only the first is dialled. Without a dialer the target
  // counts as unreachable.
  auto dialled = fetch.dial ? fetch.dial(SocketAddress{addresses.front(), port.value_or(80)}) : std::nullopt;
  if (!dialled) return base::err(fmt::format("The proxy configuration script redirected to {}, which cannot be reached.", where));
  return *dialled;
}

// Downloads from `url`, connecting to `pinned` when given rather than to what the URL's host
// resolves to.
base::Result<std::string> fetch_following_redirects(std::string url, std::optional<SocketAddress> pinned,
                                                    const ScriptFetch& fetch) {
  const auto deadline = SteadyClock::now() + kPacFetchLimit.get();
  auto first = base::Url::parse(url);
  if (!first) return base::err(fmt::format("{} is not a URL.", url));
  // Kept for a chain that leaves the first server and comes back. For detection, a redirect within
  // wpad must reach the address already found; for a configured URL this is empty, and the client
  // resolves the host again.
  const auto first_pin = pinned;
  // Counts the redirects followed so far. With a limit of 3, up to four requests are sent, and a
  // redirect in answer to the fourth is the error.
  for (int redirects = 0;; ++redirects) {
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    // The cast drops fractions, so less than a millisecond left counts as nothing and no request
    // starts with a timeout of zero.
    if (remaining.count() <= 0) return base::err(fmt::format("The download of {} took too long.", url));
    base::HttpClientOptions options;
    options.timeout = remaining;
    options.web_only = true;
    options.max_body_bytes = kPacScriptMaxBytes;
    auto client = base::HttpClient::build(options);
    if (!client) return std::move(client).take_error();
    base::HttpRequest request;
    request.url = url;
    if (pinned) request.connect_to = connect_text(*pinned);
    auto response = client->send(request);
    if (!response) return std::move(response).take_error();
    if (is_redirect(response->status)) {
      auto location = response->header("location");
      if (!location) return base::err(fmt::format("{} redirected without saying where.", url));
      if (redirects == kPacMaxRedirects) return base::err(fmt::format("{} redirected too many times.", url));
      auto next = redirect_target(*location, url);
      if (!next) return base::err(fmt::format("{} redirected to an address that is not a plain http(s) URL.", url));
      // The comparison is with the first server, not with the previous hop: only the first was
      // chosen by the user or by detection, so the others are judged each time they come up.
      if (same_server(*next, *first)) {
        pinned = first_pin;
      } else {
        auto judged = judged_address(*next, fetch, deadline);
        if (!judged) return std::move(judged).take_error();
        pinned = *judged;
      }
      // The next relative location is resolved against this URL, and later error texts name it.
      url = next->serialize(true);
      continue;
    }
    if (response->status < 200 || response->status > 299) {
      return base::err(fmt::format("{} answered {}.", url, response->status));
    }
    return std::move(response->body);
  }
}

}  // namespace

std::optional<std::string> configured_script_url(std::string_view text) {
  auto url = base::Url::parse(text);
  if (!url || (url->scheme() != "http" && url->scheme() != "https") || !url->host()) return std::nullopt;
  if (!url->has_credentials()) return url->serialize(true);
  auto plain = base::Url::parse(fmt::format("{}//{}{}{}", url->protocol(), url->host_with_port(), url->pathname(), url->search()));
  if (!plain) return std::nullopt;
  return plain->serialize(true);
}

// The configured host itself is not screened, so a server on the local network works; the lookup
// and dialer in `fetch` serve only redirects to other servers.
base::Result<std::string> download_script(const std::string& url, const ScriptFetch& fetch) {
  return fetch_following_redirects(url, std::nullopt, fetch);
}

base::Result<std::string> download_detected_script(const ScriptFetch& fetch) {
  // This wait has its own limit of 2 s and is over before the 5 s of the download begin. The
  // address found is not screened either, since a wpad server is normally a local one.
  auto address = lookup_until(fetch.lookup, "wpad", SteadyClock::now() + kPacDetectionLookupLimit.get());
  if (!address || address->empty()) return base::err("The name wpad could not be resolved.");
  auto target = fetch.dial ? fetch.dial(SocketAddress{address->front(), 80}) : std::nullopt;
  if (!target) return base::err("The wpad server cannot be reached.");
  return fetch_following_redirects(std::string(kDetectionUrl), *target, fetch);
}

}  // namespace rorer_edazuri::browser_proxy::pac
