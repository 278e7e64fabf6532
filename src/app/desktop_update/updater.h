#pragma once
// The desktop updater: reads the update feed, downloads a newer release's bundle into memory and
// verifies its minisign signature, and hands a verified bundle over to the installer. One updater
// serves the update commands and the updater plugin alike.
//
// Its settings are made once at start-up from the compiled-in application context; nothing in the
// environment or on disk changes them. Tests make their own (a seeded key, a local feed, a CA).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/desktop_update/feed.h"
#include "app/desktop_update/installer_handover.h"
#include "app/desktop_update/prepared_bundle.h"
#include "base/result.h"
#include "base/time_limit.h"
#include "host/app_handle.h"

namespace rorer_edazuri::context {
struct AppContext;
}

namespace rorer_edazuri::desktop_updater {

inline constexpr std::string_view kLogTarget = "rorer_edazuri::desktop_updater";

inline constexpr std::size_t kMaxFeedBytes = 1024 * 1024;
inline constexpr int kMaxRedirects = 10;

// Setting up a connection, and a feed request or download during which nothing arrives.
inline base::TimeLimit kConnectLimit{"updater connect", std::chrono::seconds(30)};
inline base::TimeLimit kStallLimit{"updater stall", std::chrono::seconds(60)};
// The whole feed request: the feed is at most kMaxFeedBytes, so a server that keeps it trickling in
// a byte at a time (never stalling long enough for kStallLimit) is cut off here.
inline base::TimeLimit kFeedRequestLimit{"update feed request", std::chrono::seconds(120)};

struct UpdaterSettings {
  std::string endpoint;          // the feed's https address
  std::string pubkey;            // base64 of the minisign public-key file the bundles are signed for
  std::string config_text;       // the configuration text the install reads the key from again
  std::optional<std::filesystem::path> extra_ca_file;  // a certificate authority trusted besides the system's
  std::string current_version;   // the running application's version
  std::string target;            // this machine's entry in the feed ("linux-x86_64")
};

// The settings of the shipping application: the configured endpoint and key, the configuration
// text, the package version and this machine's target; no extra trust.
UpdaterSettings settings_from_context(const context::AppContext& context);

struct DownloadCallbacks {
  // Once the answer's head is in: the bundle's length when the server sent a decimal Content-Length.
  std::function<void(std::optional<std::uint64_t> total)> started;
  // For every piece received, with the same total.
  std::function<void(std::uint64_t piece_length, std::optional<std::uint64_t> total)> piece;
};

class Updater {
 public:
  Updater(UpdaterSettings settings, ShellHooks hooks);

  const UpdaterSettings& settings() const { return settings_; }
  const ShellHooks& hooks() const { return hooks_; }

  // The newer release the feed offers for this machine, or nothing when the running version is the
  // same or newer.
  base::Result<std::optional<Release>> check() const;

  // The release's bundle, whole and verified against its signature with the configured key.
  base::Result<std::vector<std::uint8_t>> download(const Release& release, const DownloadCallbacks& callbacks) const;

  // The bundle's signature check with the configured key: key ids, signature, trusted comment, and
  // a "version:" entry of the trusted comment, when there is one, naming the release's version.
  base::Status verify(const Release& release, std::span<const std::uint8_t> bundle) const;

  // Verifies the bundle and hands it over to the installer (see installer_handover.h).
  base::Result<HandOver> install(host::AppHandle& app, const Release& release, std::span<const std::uint8_t> bundle) const;

 private:
  UpdaterSettings settings_;
  ShellHooks hooks_;
};

}  // namespace rorer_edazuri::desktop_updater
