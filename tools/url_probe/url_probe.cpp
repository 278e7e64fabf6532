/*
 * Turns one JSON request line into one JSON answer line and keeps no state between calls. answer()
 * checks the request step by step and leaves through error_line at the first check that fails. A
 * request that passes goes to the URL parser, and public_host_text adds the proxy's verdict on the
 * parsed host.
 */
#include "url_probe/url_probe.h"

#include <variant>

#include "app/browser_net/proxy/public_host.h"
#include "base/json.h"
#include "base/url.h"

namespace rorer_edazuri::url_probe {

namespace {

std::string error_line(std::string sentence) {
  base::OrderedJson out = base::OrderedJson::object();
  out["error"] = std::move(sentence);
  return base::dump_json(out);
}

std::string public_host_text(const base::Url& url) {
  const auto verdict = browser_proxy::parse_public_host(url.hostname());
  if (const auto* host = std::get_if<base::UrlHost>(&verdict)) return host->serialize();
  // Every refusal other than Invalid comes out as "Local", so a value added to HostRefusal would
  // too.
  return std::get<browser_proxy::HostRefusal>(verdict) == browser_proxy::HostRefusal::Invalid ? "Invalid" : "Local";
}

}  // namespace

std::string answer(std::string_view line) {
  // Requests come from JavaScript as often as not; a lone surrogate reads as U+FFFD, as there.
  auto request = base::parse_json(base::replace_lone_surrogate_escapes(line));
  if (!request) return error_line("The line is not JSON: " + request.error());
  if (!request->is_object()) return error_line("The line is not a JSON object with an \"input\" text.");
  auto input = base::require_string(*request, "input");
  if (!input) return error_line(input.error());
  auto base_text = base::optional_string(*request, "base");
  if (!base_text) return error_line(base_text.error());

  // Two layers: the outer one, checked above, carries the error; the inner one is empty when no
  // base was given, and input is then parsed alone.
  auto url = *base_text ? base::Url::parse(*input, **base_text) : base::Url::parse(*input);
  base::OrderedJson out = base::OrderedJson::object();
  if (!url) {
    out["failure"] = true;
    return base::dump_json(out);
  }
  out["href"] = url->href();
  out["origin"] = url->origin().serialize();
  out["host"] = url->host_with_port();
  out["port"] = url->port_text();
  out["pathname"] = url->pathname();
  out["search"] = url->search();
  out["hash"] = url->hash();
  out["public_host"] = public_host_text(*url);
  return base::dump_json(out);
}

}  // namespace rorer_edazuri::url_probe
