/*
 * Turns a request URI into a page path, tries that path and its fallbacks against the asset table,
 * and builds the answer with its headers. Policy headers for HTML entries are computed ahead by
 * build_cache and published as one immutable snapshot behind a shared pointer. serve takes such a
 * snapshot through current, so a set_policy on another thread swaps the pointer without disturbing
 * answers in progress. Pages with nonce placeholders leave the cached path: their text is
 * rewritten first, and the header is then derived from the numbers just written.
 */
#include "app/context/asset_server.h"

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "app/context/content_type.h"
#include "base/crypto.h"
#include "base/log.h"
#include "base/text.h"

namespace rorer_edazuri::context {

namespace {

constexpr std::string_view kLogTarget = "rorer_edazuri::context";

// A directive's name: its text up to the first white space.
std::string_view first_word(std::string_view directive) {
  std::size_t end = 0;
  while (end < directive.size() && !base::is_ascii_whitespace(directive[end])) ++end;
  return directive.substr(0, end);
}

std::uint64_t random_u64() {
  const auto bytes = base::random_bytes(sizeof(std::uint64_t));
  std::uint64_t value = 0;
  std::memcpy(&value, bytes.data(), sizeof value);
  return value;
}

// Replaces every occurrence of `placeholder` with a fresh number and returns the nonce sources.
std::vector<std::string> fill_nonces(std::string& page, std::string_view placeholder) {
  std::vector<std::string> sources;
  std::size_t pos = 0;
  // The position moves past the inserted number, so replaced text is not scanned again. Each
  // occurrence gets its own number and its own entry in the result, which is empty when the page
  // has no placeholder.
  while ((pos = page.find(placeholder, pos)) != std::string::npos) {
    const std::string number = std::to_string(random_u64());
    page.replace(pos, placeholder.size(), number);
    pos += number.size();
    sources.push_back("'nonce-" + number + "'");
  }
  return sources;
}

}  // namespace

std::string percent_decode_lossy(std::string_view text) { return base::utf8_lossy(base::percent_decode(text)); }

std::string requested_asset_path(std::string_view uri, std::string_view origin) {
  // The query and fragment are cut before decoding, so an encoded "%3F" stays part of the file
  // name. For example, "/login/?next=1" becomes "/login/", then "/login", and is returned as
  // "login".
  if (const std::size_t cut = uri.find_first_of("?#"); cut != std::string_view::npos) uri = uri.substr(0, cut);
  // The character after the origin must be "/" or the end of the text. Otherwise a longer host
  // name that merely begins with the origin would match too.
  if (uri.starts_with(origin) && (uri.size() == origin.size() || uri[origin.size()] == '/')) {
    uri.remove_prefix(origin.size());
  } else if (!uri.starts_with('/')) {
    // An absolute URI of another origin (or anything that is not a path) never reaches a file.
    uri = {};
  }
  // For the bare root "/" this leaves nothing, which is what selects "index.html" below.
  if (uri.ends_with('/')) uri.remove_suffix(1);
  std::string path = percent_decode_lossy(uri);
  if (path.empty()) return "index.html";
  if (path.front() == '/') path.erase(0, 1);
  return path;
}

std::string extend_policy(std::string_view policy, const std::vector<std::string_view>& script_sources,
                          const std::vector<std::string_view>& style_sources) {
  // Each directive is copied into its own string because sources are appended to it in place.
  // Empty pieces, such as the one after a trailing ";", are dropped.
  std::vector<std::string> directives;
  for (std::string_view piece : base::split(policy, ';')) {
    piece = base::trim(piece);
    if (!piece.empty()) directives.emplace_back(piece);
  }
  auto add = [&](std::string_view name, const std::vector<std::string_view>& sources) {
    if (sources.empty()) return;
    std::string* target = nullptr;
    for (auto& directive : directives) {
      // The first directive with the name is the one extended, whatever the case of its letters; a
      // later duplicate stays unchanged.
      if (base::equals_ignore_ascii_case(first_word(directive), name)) {
        target = &directive;
        break;
      }
    }
    if (!target) {
      directives.push_back(std::string(name) + " 'self'");
      // The pointer is taken after push_back, since growing the vector may move its strings.
      // Nothing is added to the vector while the pointer is in use.
      target = &directives.back();
    }
    std::size_t extra = 0;
    // The extra one is the space written before each source.
    for (auto source : sources) extra += source.size() + 1;
    target->reserve(target->size() + extra);
    for (auto source : sources) {
      *target += ' ';
      *target += source;
    }
  };
  add("script-src", script_sources);
  add("style-src", style_sources);

  std::string out;
  for (const auto& directive : directives) {
    if (!out.empty()) out += "; ";
    out += directive;
  }
  return out;
}

// The initialisation order matters: build_cache reads table_, so table_ has to be declared before
// cache_ in the class.
AssetServer::AssetServer(const AssetTable& table, std::optional<std::string> policy, std::string origin)
    : table_(table), origin_(std::move(origin)), cache_(build_cache(std::move(policy))) {}

std::shared_ptr<const AssetServer::PolicyCache> AssetServer::build_cache(std::optional<std::string> policy) const {
  auto cache = std::make_shared<PolicyCache>();
  cache->policy = std::move(policy);
  // Without a policy the header map stays empty, so page_policy finds nothing and serve sends no
  // policy header.
  if (cache->policy) {
    for (const auto& entry : table_.entries()) {
      if (!entry.path.ends_with(".html")) continue;
      // Keys are the table's own entry paths, with the leading "/". serve looks headers up with
      // at(), so every ".html" entry needs its key here whenever a policy is set.
      cache->page_headers.emplace(std::string(entry.path), extend_policy(*cache->policy, table_.csp_hashes(entry.path), {}));
    }
  }
  return cache;
}

void AssetServer::set_policy(std::optional<std::string> policy) {
  // The new cache is built before the lock is taken, so requests wait for no more than the pointer
  // swap.
  auto fresh = build_cache(std::move(policy));
  std::lock_guard lock(mutex_);
  cache_ = std::move(fresh);
}

std::shared_ptr<const AssetServer::PolicyCache> AssetServer::current() const {
  // The lock covers just the copy of the pointer. The caller's copy keeps its snapshot alive even
  // after set_policy has replaced it.
  std::lock_guard lock(mutex_);
  return cache_;
}

std::optional<std::string> AssetServer::page_policy(std::string_view page) const {
  const auto cache = current();
  const auto it = cache->page_headers.find(std::string(page));
  if (it == cache->page_headers.end()) return std::nullopt;
  return it->second;
}

host::AssetResponse AssetServer::serve(const host::AssetRequest& request) const {
  const std::string requested = requested_asset_path(request.path, origin_);
  // For "settings" the order is "/settings", "/settings.html", "/settings/index.html",
  // "/index.html". The first hit wins, so an exact file goes before any fallback.
  const std::array<std::string, 4> candidates = {"/" + requested, "/" + requested + ".html",
                                                 "/" + requested + "/index.html", "/index.html"};
  const EmbeddedEntry* entry = nullptr;
  for (const auto& candidate : candidates) {
    entry = table_.find(candidate);
    if (entry) break;
    log::debug(kLogTarget, "asset {} not found", candidate);
  }

  host::AssetResponse response;
  if (!entry) {
    response.status = 500;
    response.headers.emplace_back("Content-Type", "text/plain");
    response.headers.emplace_back("Access-Control-Allow-Origin", origin_);
    response.body = fmt::format(
        "The page \"/{}\" is not part of this build and there is no \"/index.html\" to fall back to; "
        "the application was built without its front end.",
        requested);
    return response;
  }

  std::string body = table_.decompress(*entry);
  if (entry->path.ends_with(".html")) {
    // Pages are sent as UTF-8 text; only a page that is not valid UTF-8 pays for the repair.
    if (!base::is_valid_utf8(body)) body = base::utf8_lossy(body);
    // One snapshot serves the whole answer, so the policy tested here and the header chosen below
    // belong together.
    const auto cache = current();
    if (cache->policy) {
      const bool has_nonces = body.find(kScriptNoncePlaceholder) != std::string::npos ||
                              body.find(kStyleNoncePlaceholder) != std::string::npos;
      if (!has_nonces) {
        response.headers.emplace_back("Content-Security-Policy", cache->page_headers.at(std::string(entry->path)));
      } else {
        // The placeholders are filled before the header is built because the header must name the
        // same numbers as the page. The source lists below hold views into these strings, which
        // therefore have to live until extend_policy returns.
        const auto script_nonces = fill_nonces(body, kScriptNoncePlaceholder);
        const auto style_nonces = fill_nonces(body, kStyleNoncePlaceholder);
        std::vector<std::string_view> script_sources = table_.csp_hashes(entry->path);
        script_sources.insert(script_sources.end(), script_nonces.begin(), script_nonces.end());
        const std::vector<std::string_view> style_sources(style_nonces.begin(), style_nonces.end());
        response.headers.emplace_back("Content-Security-Policy", extend_policy(*cache->policy, script_sources, style_sources));
      }
    }
  }
  // The type is determined while body still holds the bytes; it is moved into the response
  // afterwards.
  response.headers.emplace_back("Content-Type", std::string(content_type_for(requested, body)));
  response.headers.emplace_back("Access-Control-Allow-Origin", origin_);
  response.status = 200;
  response.body = std::move(body);
  return response;
}

}  // namespace rorer_edazuri::context
