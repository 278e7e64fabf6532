/*
 * Carries an update from the feed to the installer in separate steps: check asks the feed for a
 * newer release, download fetches that release's bundle into memory, and install hands a bundle
 * over. The Updater keeps only its settings and hooks; the release and the bytes pass through the
 * caller from one step to the next. Both download and install go through verify, so bytes that
 * fail the signature check are neither returned nor started. Each request builds its own client
 * with client_for, which holds the shared connection rules.
 */
#include "app/desktop_update/updater.h"

#include <fmt/format.h>

#include "app/context/context.h"
#include "app/desktop_update/prepared_bundle.h"
#include "base/http_client.h"
#include "base/log.h"
#include "base/minisign.h"
#include "base/text.h"
#include "base/url.h"
#include "platform/machine.h"

namespace rorer_edazuri::desktop_updater {

namespace {

// The two callers differ in their limits. check passes a body limit and a limit on the whole
// request; download passes 0 and no whole-request limit, because it counts the bytes itself and a
// large bundle may rightly take long.
base::Result<base::HttpClient> client_for(const UpdaterSettings& settings, std::size_t max_body_bytes,
                                         std::chrono::nanoseconds whole_request_limit = {}) {
  base::HttpClientOptions options;
  options.timeout = whole_request_limit;
  options.connect_timeout = kConnectLimit.get();
  options.stall_timeout = kStallLimit.get();
  options.https_only = true;
  options.follow_redirects = true;
  options.max_redirects = kMaxRedirects;
  options.use_environment_proxy = true;
  options.max_body_bytes = max_body_bytes;
  if (settings.extra_ca_file) options.ca_file = settings.extra_ca_file->string();
  return base::HttpClient::build(options);
}

std::string too_large(std::uint64_t size) {
  return fmt::format("The update bundle is {} bytes, more than the {} bytes an update may have.", size, kMaxBundleBytes);
}

// Every "version:" entry of a trusted comment (entries are separated by tabs or blanks).
std::vector<std::string_view> version_entries(std::string_view comment) {
  // The views point into `comment`, which must outlive them. "file:a<tab>version:1.2" yields
  // "1.2", and a bare "version:" yields an empty view, which verify refuses. Two separators in a
  // row only make an empty entry that matches nothing.
  std::vector<std::string_view> versions;
  std::size_t at = 0;
  while (at < comment.size()) {
    std::size_t end = comment.find_first_of("\t ", at);
    if (end == std::string_view::npos) end = comment.size();
    std::string_view entry = comment.substr(at, end - at);
    if (entry.starts_with("version:")) versions.push_back(entry.substr(8));
    at = end + 1;
  }
  return versions;
}

}  // namespace

UpdaterSettings settings_from_context(const context::AppContext& context) {
  UpdaterSettings settings;
  // Only the first configured endpoint is used. With none the endpoint stays empty, and check
  // reports that as an error.
  if (!context.config.updater.endpoints.empty()) settings.endpoint = context.config.updater.endpoints.front();
  settings.pubkey = context.config.updater.pubkey;
  settings.config_text = std::string(context.config_text);
  settings.current_version = context.package.version.to_string();
  settings.target = platform::release_target();
  return settings;
}

Updater::Updater(UpdaterSettings settings, ShellHooks hooks) : settings_(std::move(settings)), hooks_(std::move(hooks)) {}

base::Result<std::optional<Release>> Updater::check() const {
  if (settings_.endpoint.empty()) return base::err("No update feed is configured for this build.");
  auto client = client_for(settings_, kMaxFeedBytes, kFeedRequestLimit.get());
  if (!client) return std::move(client).take_error();
  auto answer = client->get(settings_.endpoint, {{"Accept", "application/json"}});
  if (!answer) return base::err(fmt::format("The update feed could not be read: {}", answer.error()));
  // "No Content" is how a feed says that nothing newer is published.
  if (answer->status == 204) return std::optional<Release>{};
  // 204 lies inside the accepted range, so it has to be handled before this point; its empty body
  // would otherwise go to the feed parser.
  if (answer->status < 200 || answer->status > 299) {
    return base::err(fmt::format("The update feed at {} answered with HTTP status {}.", settings_.endpoint, answer->status));
  }
  return newer_release(answer->body, settings_.current_version, settings_.target);
}

base::Result<std::vector<std::uint8_t>> Updater::download(const Release& release,
                                                          const DownloadCallbacks& callbacks) const {
  // The address is requested as the parser reads it, so the check and the request agree on it.
  const auto address = base::Url::parse(release.url);
  if (!address || address->scheme() != "https") {
    return base::err(fmt::format("The update bundle's address {} is not an https address; it is not downloaded.", release.url));
  }
  auto client = client_for(settings_, 0);
  if (!client) return std::move(client).take_error();
  std::vector<std::uint8_t> bundle;
  std::optional<std::uint64_t> total;
  // The handlers capture the local variables by reference, so they are valid only during the
  // stream call below.
  base::HttpStreamHandlers handlers;
  handlers.on_head = [&](long status, const base::HttpHeaders& headers) -> base::Status {
    if (status < 200 || status > 299) {
      return base::err(fmt::format("The update download from {} answered with HTTP status {}.", release.url, status));
    }
    for (const auto& [name, value] : headers) {
      // A value that is not a decimal number leaves the total unset. The download then goes on
      // with an unknown length, and on_piece alone keeps the limit.
      if (name == "content-length") total = base::parse_u64(base::trim(value));
    }
    // The announced length is tested before memory is reserved for it, so a header cannot cause a
    // reservation above the limit. 600 MiB is refused here, and exactly 512 MiB passes.
    if (total && *total > kMaxBundleBytes) return base::err(too_large(*total));
    if (total) bundle.reserve(static_cast<std::size_t>(*total));
    if (callbacks.started) callbacks.started(total);
    return {};
  };
  handlers.on_piece = [&](std::span<const std::uint8_t> piece) -> base::Status {
    // The limit is tested again on the bytes that arrive, since the length may be absent or too
    // low. The test comes before the insert, so the buffer never holds more than the limit.
    if (bundle.size() + piece.size() > kMaxBundleBytes) return base::err(too_large(bundle.size() + piece.size()));
    bundle.insert(bundle.end(), piece.begin(), piece.end());
    if (callbacks.piece) callbacks.piece(piece.size(), total);
    return {};
  };
  base::HttpRequest request{"GET", address->href(), {{"Accept", "application/octet-stream"}}, {}};
  if (auto answer = client->stream(request, handlers); !answer) return std::move(answer).take_error();
  // The signature covers the whole bundle, so it can be checked only now. On failure the bytes are
  // dropped with this function's locals.
  if (auto verified = verify(release, bundle); !verified) return std::move(verified).take_error();
  return bundle;
}

base::Status Updater::verify(const Release& release, std::span<const std::uint8_t> bundle) const {
  // Every refusal below gets the same opening words, whether the key, the signature or the bundle
  // is at fault.
  const auto refuse = [](const std::string& why) {
    return base::err(fmt::format("The update bundle failed its signature check: {}", why));
  };
  // The key and the signature are each unpacked in two stages: base64 to the text of a minisign
  // file, then that text to its parts. An empty or malformed key is refused here, so there is no
  // path that skips the check.
  auto key_text = decode_signature_text(settings_.pubkey);
  if (!key_text) return refuse(key_text.error());
  auto key = base::minisign::parse_public_key(*key_text);
  if (!key) return refuse(key.error());
  auto signature_text = decode_signature_text(release.signature);
  if (!signature_text) return refuse(signature_text.error());
  auto signature = base::minisign::parse_signature(*signature_text);
  if (!signature) return refuse(signature.error());
  if (auto verified = base::minisign::verify(*key, *signature, bundle); !verified) return refuse(verified.error());
  // The trusted comment is read only after the signature check, because minisign signs it as well.
  // The signature alone shows that the key signed these bytes, not which release they are; this
  // entry ties them to it. Every entry must match: for release 2026.10.12, a comment that names
  // both 2026.10.12 and 2026.10.11 is refused.
  for (auto named : version_entries(signature->trusted_comment)) {
    if (named.empty()) {
      return refuse(fmt::format("its trusted comment has a \"version:\" entry that names no version; the release is {}.",
                                release.version));
    }
    // The texts must be identical; versions are not compared by precedence here, so "1.2.0+a" does
    // not match "1.2.0".
    if (named != release.version) {
      return refuse(fmt::format("its trusted comment names version {}, not {}.", named, release.version));
    }
  }
  return {};
}

base::Result<HandOver> Updater::install(host::AppHandle& app, const Release& release,
                                        std::span<const std::uint8_t> bundle) const {
  // The bytes come from the caller, so an earlier check by download is not relied on. This has to
  // stand before the hand-over, which begins by stopping the application's processes.
  if (auto verified = verify(release, bundle); !verified) return std::move(verified).take_error();
  log::info(kLogTarget, "Installing desktop update {} (current version {})", release.version, release.current_version);
  return hand_over_to_installer(app, hooks_, bundle);
}

}  // namespace rorer_edazuri::desktop_updater
