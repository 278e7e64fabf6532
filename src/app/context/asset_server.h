#pragma once
// Answers the webviews' requests to the application's own origin from the embedded asset table:
// the path rules with their fallbacks (client-side routes get the entry page), the content type,
// the content security policy of each HTML page with the script hashes added, and the
// "Access-Control-Allow-Origin" header every answer carries.
//
// The policy header of each page is built once per policy (at construction and on set_policy) and
// reused for every request; only a page that carries nonce placeholders gets a header of its own
// per answer, because its nonces are fresh each time.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/context/asset_table.h"
#include "host/app.h"
#include "host/asset_protocol.h"

namespace rorer_edazuri::context {

// The application's own origin: the host's secure, CORS-enabled custom scheme.
using host::kAppOrigin;

// Placeholders a page may carry where the host puts a fresh nonce on every answer.
inline constexpr std::string_view kScriptNoncePlaceholder = "__BRIX_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__BRIX_STYLE_NONCE__";

// The page path the lookup uses for a request URI (steps: cut the query and fragment, drop the
// origin, drop one trailing "/", percent-decode, "index.html" for nothing, drop one leading "/").
// The result has no leading "/".
std::string requested_asset_path(std::string_view uri, std::string_view origin = kAppOrigin);

// Percent-decodes; invalid UTF-8 in the result becomes U+FFFD.
std::string percent_decode_lossy(std::string_view text);

// The policy with `script_sources` added to "script-src" and `style_sources` to "style-src". A
// directive that gets sources and is missing is created with "'self'" first; one that gets none
// is left as it was. Directives are re-joined with "; ".
std::string extend_policy(std::string_view policy, const std::vector<std::string_view>& script_sources,
                          const std::vector<std::string_view>& style_sources);

class AssetServer {
 public:
  // `policy`: the content security policy text, or nothing when none is configured.
  AssetServer(const AssetTable& table, std::optional<std::string> policy, std::string origin = std::string(kAppOrigin));

  // Rebuilds the cached page headers for a new policy.
  void set_policy(std::optional<std::string> policy);

  host::AssetResponse serve(const host::AssetRequest& request) const;

  // The cached header of a page (tests and the benchmark compare against it).
  std::optional<std::string> page_policy(std::string_view page) const;

 private:
  struct PolicyCache {
    std::optional<std::string> policy;
    std::unordered_map<std::string, std::string> page_headers;  // page path -> header
  };
  std::shared_ptr<const PolicyCache> build_cache(std::optional<std::string> policy) const;
  std::shared_ptr<const PolicyCache> current() const;

  const AssetTable& table_;
  std::string origin_;
  mutable std::mutex mutex_;
  std::shared_ptr<const PolicyCache> cache_;
};

}  // namespace rorer_edazuri::context
