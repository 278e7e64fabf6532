#include "gui/first_screen_copy.h"

#include <string_view>
#include <vector>

namespace rorer_edazuri::bench {

namespace {

constexpr std::string_view kStartPage = "/index.html";

// The set-up screen as the front end renders it for a studio that is not installed.
constexpr std::string_view kSetupScreen =
    "<div id=\"root\"><main class=\"setup\" data-status=\"not-installed\">"
    "<h1>Set up the Vozev studio</h1>"
    "<p>Vozev runs its studio on this computer. Install it to get started.</p>"
    "<div class=\"actions\"><button class=\"primary\">Install</button><button>Copy support report</button></div>"
    "<section class=\"location\"><h2>Install location</h2><p class=\"path\">/root/.vozev-ai/studio</p>"
    "<div class=\"actions\"><button>Change…</button></div></section>"
    "</main></div>";

// The paths of the bundle's files the start page names in src="…" or href="…" attributes.
std::vector<std::string> named_files(const context::AssetTable& bundle, std::string_view page) {
  std::vector<std::string> files;
  for (std::string_view attribute : {" src=\"", " href=\""}) {
    for (auto at = page.find(attribute); at != std::string_view::npos; at = page.find(attribute, at + 1)) {
      const auto begin = at + attribute.size();
      const auto end = page.find('"', begin);
      if (end == std::string_view::npos) break;
      const std::string path(page.substr(begin, end - begin));
      const bool code = path.ends_with(".js") || path.ends_with(".css");
      if (code && bundle.find(path) != nullptr) files.push_back(path);
    }
  }
  return files;
}

}  // namespace

std::size_t first_screen_bytes(const context::AssetTable& bundle) {
  const auto page = bundle.get(kStartPage);
  if (!page) return 0;
  std::size_t total = page->size();
  for (const auto& path : named_files(bundle, *page)) total += bundle.find(path)->expanded_size;
  return total;
}

std::string first_screen_copy(const context::AssetTable& bundle) {
  std::string styles;
  if (const auto page = bundle.get(kStartPage)) {
    for (const auto& path : named_files(bundle, *page)) {
      if (path.ends_with(".css")) styles += bundle.get(path).value_or("");
    }
  }
  std::string copy = "<!doctype html><html lang=\"en\"><head><meta charset=\"UTF-8\"><title>BRIX Bot</title><style>";
  copy += styles;
  copy += "</style></head><body>";
  copy += kSetupScreen;
  const std::string closing = "</body></html>\n";
  const std::size_t wanted = first_screen_bytes(bundle);
  const std::size_t comment_frame = std::string_view("<!--").size() + std::string_view("-->").size();
  if (copy.size() + closing.size() + comment_frame < wanted) {
    copy += "<!--";
    copy.append(wanted - copy.size() - closing.size() - std::string_view("-->").size(), 'x');
    copy += "-->";
  }
  copy += closing;
  return copy;
}

}  // namespace rorer_edazuri::bench
