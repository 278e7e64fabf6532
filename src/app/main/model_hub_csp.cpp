#include "app/main/model_hub_csp.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "app/backend/desktop_backend_owner.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/ip_address.h"

namespace rorer_edazuri::main {

namespace {

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A four-part dotted-decimal IPv4 address (no leading zeros, no shortened forms); its first octet.
std::optional<int> ipv4_first_octet(std::string_view text) {
  const auto parts = base::split(text, '.');
  if (parts.size() != 4) return std::nullopt;
  int first = -1;
  for (auto part : parts) {
    if (part.empty() || part.size() > 3 || !all_digits(part) || (part.size() > 1 && part.front() == '0')) {
      return std::nullopt;
    }
    const int value = std::atoi(std::string(part).c_str());
    if (value > 255) return std::nullopt;
    if (first < 0) first = value;
  }
  return first;
}

// RFC 5952 text: the first longest run of two or more zero groups becomes "::", hexadecimal in
// lower case; an IPv4-mapped address keeps its dotted tail.
std::string canonical_ipv6(const std::array<std::uint16_t, 8>& g) {
  if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff) {
    return fmt::format("::ffff:{}.{}.{}.{}", g[6] >> 8, g[6] & 0xff, g[7] >> 8, g[7] & 0xff);
  }
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best_start = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && !out.ends_with(':')) out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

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
      if (base::trim_start(tail).size() != tail.size()) break;
      // Step over one whole UTF-8 sequence.
      const auto lead = static_cast<unsigned char>(text[end]);
      end += lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
    }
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
  if (const std::size_t colon = host.rfind(':');
      colon != std::string_view::npos && !host.ends_with(']') && all_digits(host.substr(colon + 1))) {
    host = host.substr(0, colon);
  }
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  const std::string lower = base::ascii_lower(host);
  if (lower == "localhost" || lower.ends_with(".localhost")) return true;
  if (auto first = ipv4_first_octet(lower)) return *first == 127;
  if (auto groups = platform::parse_ipv6(lower)) {
    return *groups == std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
  }
  return false;
}

std::optional<std::string> normalize_hub_origin(std::string_view address) {
  std::string text(base::trim(address));
  if (text.empty()) return std::nullopt;
  if (text.find("://") == std::string::npos) text = "https://" + text;
  while (text.ends_with('/')) text.pop_back();
  if (auto split = split_url_scheme(text)) text = split->first + "://" + split->second;

  const auto split = split_url_scheme(text);
  if (!split) return std::nullopt;
  const auto& [scheme, rest] = *split;
  if (scheme != "http" && scheme != "https") return std::nullopt;
  if (std::any_of(text.begin(), text.end(), [](char c) { return is_forbidden_origin_char(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  const std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string::npos || authority.find('*') != std::string::npos) {
    return std::nullopt;
  }
  if (rest.find('?') != std::string::npos || rest.find('#') != std::string::npos) return std::nullopt;
  if (scheme == "http" && !is_loopback_authority(authority)) return std::nullopt;
  if (const std::size_t colon = authority.rfind(':'); colon != std::string::npos && !authority.ends_with(']')) {
    const std::string_view port = std::string_view(authority).substr(colon + 1);
    if (port.empty() || !all_digits(port)) return std::nullopt;
  }

  std::string host_part = authority;
  if (host_part.starts_with('[')) {
    if (const std::size_t close = host_part.find(']'); close != std::string::npos) {
      if (auto groups = platform::parse_ipv6(std::string_view(host_part).substr(1, close - 1))) {
        host_part = "[" + canonical_ipv6(*groups) + host_part.substr(close);
      }
    }
  }
  return scheme + "://" + host_part;
}

void add_csp_sources(std::string& policy, std::string_view directive, const std::vector<std::string>& sources) {
  std::vector<std::string> pieces;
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
    break;
  }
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
  auto* policy = std::get_if<std::string>(&*context.config.csp);
  if (!policy) return;
  add_csp_sources(*policy, "connect-src", origins);
  // Images and media already admit every HTTPS source; only the local plain-HTTP mirrors need
  // adding there.
  std::vector<std::string> local;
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
  if (!*record) return std::nullopt;
  return RecordedHubAddresses{(*record)->hf_endpoint, (*record)->hf_datasets_server};
}

void widen_csp_for_model_hub(context::AppContext& context, const std::optional<RecordedHubAddresses>& recorded) {
  widen_csp_with_candidates(context, hub_address_candidates(recorded));
}

void widen_csp_for_model_hub(context::AppContext& context) {
  widen_csp_for_model_hub(context, recorded_hub_addresses());
}

}  // namespace rorer_edazuri::main
