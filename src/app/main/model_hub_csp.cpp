/*
 * Turns configured model-hub addresses into origins and adds them to the policy text held in the
 * application context. Candidates come from the environment and the ownership record;
 * normalize_hub_origin reduces each to scheme and authority or drops it, and hub_origins removes
 * repeats. add_csp_sources then edits connect-src with all the origins, and img-src and media-src
 * with the plain-HTTP ones. Origins are pasted into the policy as text, so their characters must
 * be checked before any editing.
 */
#include "app/main/model_hub_csp.h"

#include <algorithm>

#include "app/backend/desktop_backend_owner.h"
#include "base/ip_address.h"
#include "base/log.h"
#include "base/text.h"
#include "base/url.h"

namespace rorer_edazuri::main {

namespace {

// True for an empty string too, so in is_loopback_authority a bare trailing colon is cut off like
// a port.
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A semicolon would end the directive and a space would start another source, so neither may reach
// the policy text.
bool is_forbidden_origin_char(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return true;  // white space, control characters, anything beyond ASCII
  return c == '"' || c == '\'' || c == ',' || c == ';' || c == '\\';
}

// Words separated by Unicode white space.
std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  text = base::trim_start(text);
  while (!text.empty()) {
    std::size_t end = 0;
    while (end < text.size()) {
      const std::string_view tail = text.substr(end);
      // White space starts at this byte when trimming the tail shortens it, which leaves the
      // definition of white space to base::trim_start.
      if (base::trim_start(tail).size() != tail.size()) break;
      // Step over one whole UTF-8 sequence.
      const auto lead = static_cast<unsigned char>(text[end]);
      end += lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
    }
    // A sequence cut short at the end of the text can push the index past it.
    end = std::min(end, text.size());
    words.push_back(text.substr(0, end));
    text = base::trim_start(text.substr(end));
  }
  return words;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> split_url_scheme(std::string_view text) {
  const std::size_t at = text.find("://");
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{base::ascii_lower(text.substr(0, at)), std::string(text.substr(at + 3))};
}

bool is_loopback_authority(std::string_view authority) {
  std::string_view host = authority;
  // The port is removed when only digits follow the last colon and no bracket closes the text:
  // "[::1]:8080" becomes "[::1]", while "[::1]" itself keeps its last group.
  if (const std::size_t colon = host.rfind(':');
      colon != std::string_view::npos && !host.ends_with(']') && all_digits(host.substr(colon + 1))) {
    host = host.substr(0, colon);
  }
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  const std::string lower = base::ascii_lower(host);
  if (lower == "localhost" || lower.ends_with(".localhost")) return true;
  // Only the four-part dotted form counts ("127.1" does not), and only ::1 among IPv6 addresses.
  if (auto v4 = base::IpAddress::parse_ipv4(lower)) return v4->v4_value() >> 24 == 127;
  if (auto v6 = base::IpAddress::parse_ipv6(lower)) return *v6 == base::IpAddress::v6({0, 0, 0, 0, 0, 0, 0, 1});
  return false;
}

std::optional<std::string> normalize_hub_origin(std::string_view address) {
  std::string text(base::trim(address));
  if (text.empty()) return std::nullopt;
  // A bare "hub.example" is taken as HTTPS.
  if (text.find("://") == std::string::npos) text = "https://" + text;
  while (text.ends_with('/')) text.pop_back();
  if (auto split = split_url_scheme(text)) text = split->first + "://" + split->second;

  const auto split = split_url_scheme(text);
  if (!split) return std::nullopt;
  const std::string& scheme = split->first;
  if (scheme != "http" && scheme != "https") return std::nullopt;
  if (std::any_of(text.begin(), text.end(), [](char c) { return is_forbidden_origin_char(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  // An origin only: no user information, query or fragment, no wildcard, and a port (when there
  // is a colon after the host) of digits.
  const auto uri = base::parse_uri(text);
  if (!uri || !uri->has_authority || uri->userinfo || uri->query || uri->fragment) return std::nullopt;
  const std::string_view authority = uri->authority;
  if (authority.empty() || authority.find('*') != std::string_view::npos || authority.ends_with(':')) return std::nullopt;
  if (scheme == "http" && !is_loopback_authority(authority)) return std::nullopt;

  // The host keeps its letter case; an IPv6 literal is written in its canonical form.
  std::string host_part(authority);
  if (host_part.starts_with('[')) {
    const std::size_t close = host_part.find(']');
    // "[0:0:0:0:0:0:0:1]:8080" becomes "[::1]:8080"; bracketed text that does not parse as IPv6
    // stays as written.
    if (auto v6 = base::IpAddress::parse_ipv6(std::string_view(host_part).substr(1, close - 1))) {
      host_part = "[" + v6->to_string(base::IpAddress::MappedTail::Dotted) + host_part.substr(close);
    }
  }
  return scheme + "://" + host_part;
}

void add_csp_sources(std::string& policy, std::string_view directive, const std::vector<std::string>& sources) {
  std::vector<std::string> pieces;
  // Pieces are trimmed and empty ones left out, so a trailing or doubled semicolon is gone from a
  // rebuilt policy.
  for (auto piece : base::split(policy, ';')) {
    piece = base::trim(piece);
    if (!piece.empty()) pieces.emplace_back(piece);
  }
  bool changed = false;
  for (auto& piece : pieces) {
    const auto words = split_whitespace(piece);
    if (words.empty() || !base::equals_ignore_ascii_case(words.front(), directive)) continue;
    std::vector<std::string> out(words.begin(), words.end());
    for (const auto& source : sources) {
      if (std::find(words.begin(), words.end(), source) != words.end()) continue;
      out.push_back(source);
      changed = true;
    }
    if (changed) {
      std::string joined;
      for (const auto& word : out) {
        if (!joined.empty()) joined += ' ';
        joined += word;
      }
      piece = std::move(joined);
    }
    // Stops at the first directive of that name, because browsers ignore later duplicates within
    // one policy.
    break;
  }
  // Without an addition the text keeps its own spacing and separators; otherwise it is rebuilt
  // with "; " between the pieces.
  if (!changed) return;
  std::string rebuilt;
  for (const auto& piece : pieces) {
    if (!rebuilt.empty()) rebuilt += "; ";
    rebuilt += piece;
  }
  policy = std::move(rebuilt);
}

std::vector<std::string> hub_address_candidates(const std::optional<RecordedHubAddresses>& recorded) {
  std::vector<std::string> candidates;
  // Unset, blank and non-UTF-8 values give nothing, as an unusable address would.
  if (auto v = desktop_backend_owner::read_env_value("HF_ENDPOINT")) candidates.push_back(std::move(*v));
  if (auto v = desktop_backend_owner::read_env_value("HF_DATASETS_SERVER")) candidates.push_back(std::move(*v));
  if (recorded) {
    if (recorded->hf_endpoint) candidates.push_back(*recorded->hf_endpoint);
    if (recorded->hf_datasets_server) candidates.push_back(*recorded->hf_datasets_server);
  }
  return candidates;
}

std::vector<std::string> hub_origins(const std::vector<std::string>& candidates) {
  std::vector<std::string> origins;
  for (const auto& candidate : candidates) {
    auto origin = normalize_hub_origin(candidate);
    if (origin && std::find(origins.begin(), origins.end(), *origin) == origins.end()) {
      origins.push_back(std::move(*origin));
    }
  }
  return origins;
}

void widen_csp_with_candidates(context::AppContext& context, const std::vector<std::string>& candidates) {
  const auto origins = hub_origins(candidates);
  if (origins.empty() || !context.config.csp) return;
  // The pointer reaches into the context, so the edits below change the policy itself; a policy
  // held in another form gives null.
  auto* policy = std::get_if<std::string>(&*context.config.csp);
  if (!policy) return;
  add_csp_sources(*policy, "connect-src", origins);
  // Images and media already admit every HTTPS source; only the local plain-HTTP mirrors need
  // adding there.
  std::vector<std::string> local;
  // normalize_hub_origin lets plain HTTP through for loopback hosts only, so this prefix is enough
  // to pick out the local mirrors.
  std::copy_if(origins.begin(), origins.end(), std::back_inserter(local),
               [](const std::string& o) { return o.starts_with("http://"); });
  if (local.empty()) return;
  add_csp_sources(*policy, "img-src", local);
  add_csp_sources(*policy, "media-src", local);
}

std::optional<RecordedHubAddresses> recorded_hub_addresses() {
  const auto path = desktop_backend_owner::metadata_path();
  if (!path) return std::nullopt;
  auto record = desktop_backend_owner::parse_metadata(*path);
  if (!record) {
    // The record is left in place for the backend checks, which report it in their own words.
    log::warn(log::kRootTarget, "The backend ownership record {} cannot be read; its model hub addresses are not allowed: {}",
              path->string(), record.error());
    return std::nullopt;
  }
  // The result has two layers: an error means the record could not be read, while an empty
  // optional inside a success means there is none, which needs no warning.
  if (!*record) return std::nullopt;
  return RecordedHubAddresses{(*record)->hf_endpoint, (*record)->hf_datasets_server};
}

void widen_csp_for_model_hub(context::AppContext& context, const std::optional<RecordedHubAddresses>& recorded) {
  widen_csp_with_candidates(context, hub_address_candidates(recorded));
}

// The record is read even when the environment already supplies addresses, since the candidates of
// both are used together.
void widen_csp_for_model_hub(context::AppContext& context) {
  widen_csp_for_model_hub(context, recorded_hub_addresses());
}

}  // namespace rorer_edazuri::main
