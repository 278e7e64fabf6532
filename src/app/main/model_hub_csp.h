#pragma once
// Widens the compiled content security policy, once per run before the application is built, by
// the origins of a model-hub mirror the user configured (HF_ENDPOINT, HF_DATASETS_SERVER, or the
// values the running backend was started with, kept in its ownership record), so that the pages
// can reach the same hub as the studio. An address that cannot be used safely is left out; nothing
// is logged and nothing fails.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/context/context.h"

namespace rorer_edazuri::main {

// The hub addresses a running backend was started with.
struct RecordedHubAddresses {
  std::optional<std::string> hf_endpoint;
  std::optional<std::string> hf_datasets_server;
};

// "scheme://authority" for a usable address, or nothing. Plain HTTP is accepted only for the local
// machine; user information, wildcards, queries, fragments and characters that could break out of
// a policy source are refused.
std::optional<std::string> normalize_hub_origin(std::string_view address);

// The scheme before the first "://" (ASCII lower case) and the rest after it.
std::optional<std::pair<std::string, std::string>> split_url_scheme(std::string_view text);

// Whether a host with an optional port names this machine ("localhost", "*.localhost", a
// four-part 127.x.y.z address or ::1).
bool is_loopback_authority(std::string_view authority);

// Adds the sources to the first directive called `directive` (ASCII case ignored), skipping those
// it already lists. A policy without that directive is left exactly as it was.
void add_csp_sources(std::string& policy, std::string_view directive, const std::vector<std::string>& sources);

// The candidate addresses in order: HF_ENDPOINT, HF_DATASETS_SERVER (each when set and valid
// UTF-8), then the recorded values.
std::vector<std::string> hub_address_candidates(const std::optional<RecordedHubAddresses>& recorded);

// The distinct origins of the candidates, in first-seen order.
std::vector<std::string> hub_origins(const std::vector<std::string>& candidates);

// Edits the context's policy text in place for the given candidates. A policy given as a map of
// directives, or none at all, is left alone.
void widen_csp_with_candidates(context::AppContext& context, const std::vector<std::string>& candidates);

// The hub addresses of the ownership record in the studio home in use; nothing when it cannot be
// located, is missing, unreadable or not a valid record.
std::optional<RecordedHubAddresses> recorded_hub_addresses();

// The whole step: the environment, then the given record.
void widen_csp_for_model_hub(context::AppContext& context, const std::optional<RecordedHubAddresses>& recorded);
// The whole step as start-up runs it: the environment, then the ownership record on disk.
void widen_csp_for_model_hub(context::AppContext& context);

}  // namespace rorer_edazuri::main
