/*
 * Splits a script's answer at the semicolons and turns each piece that isn't blank into one entry,
 * in order. parse_pac_result separates keyword from address, looks the keyword up in a table for
 * scheme and default port, and leaves the address to parse_address. A piece that can't be read
 * still yields an entry, so later steps can tell it from DIRECT.
 */
#include "app/browser_net/pac/pac_result.h"

#include <charconv>
#include <optional>

#include "base/text.h"

namespace rorer_edazuri::browser_proxy::pac {

namespace {

struct Keyword {
  std::string_view name;
  PacScheme scheme;
  std::uint16_t default_port;
};

constexpr Keyword kKeywords[] = {
    {"PROXY", PacScheme::http, 80},    {"HTTP", PacScheme::http, 80},     {"HTTPS", PacScheme::https, 443},
    {"SOCKS", PacScheme::socks, 1080}, {"SOCKS4", PacScheme::socks, 1080}, {"SOCKS5", PacScheme::socks5, 1080},
};

// from_chars stops at the first character that is no digit, so the end check refuses "80x" and "80
// ", while "0080" gives 80.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

bool has_space(std::string_view text) {
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return true;
  }
  return false;
}

// "host:port", "host", "[v6]:port", "[v6]" or a bare IPv6 address (more than one colon).
std::optional<PacEntry> parse_address(std::string_view address, const Keyword& keyword) {
  // The keyword's port stands unless the address brings its own. The address must not be empty,
  // since front() is read next; the caller checks that.
  PacEntry entry{true, keyword.scheme, {}, keyword.default_port};
  std::string_view host = address;
  std::string_view port;
  if (address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = address.substr(1, close - 1);
    std::string_view rest = address.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else if (auto colon = address.find(':'); colon != std::string_view::npos && address.find(':', colon + 1) == std::string_view::npos) {
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (port.empty()) return std::nullopt;
  }
  // Refuses "[]" and ":80", and text left after the host, as in "a.example b".
  if (host.empty() || has_space(host)) return std::nullopt;
  if (!port.empty()) {
    auto number = parse_port(port);
    if (!number) return std::nullopt;
    entry.port = *number;
  }
  entry.host = std::string(host);
  return entry;
}

}  // namespace

std::vector<PacEntry> parse_pac_result(std::string_view answer) {
  std::vector<PacEntry> entries;
  for (std::string_view piece : base::split(answer, ';')) {
    piece = base::trim(piece);
    if (piece.empty()) continue;
    auto gap = piece.find_first_of(" \t");
    std::string_view word = piece.substr(0, gap);
    // Without a gap there is no address, and substr would throw when given npos.
    std::string_view address = gap == std::string_view::npos ? std::string_view() : base::trim(piece.substr(gap));
    if (base::equals_ignore_ascii_case(word, "DIRECT")) {
      entries.push_back(PacEntry{});
      continue;
    }
    std::optional<PacEntry> entry;
    for (const auto& keyword : kKeywords) {
      if (!base::equals_ignore_ascii_case(word, keyword.name)) continue;
      if (!address.empty()) entry = parse_address(address, keyword);
      break;
    }
    // The proxy flag is true here, unlike in the default entry that stands for DIRECT.
    entries.push_back(entry ? std::move(*entry) : PacEntry{true, PacScheme::unusable, {}, 0});
  }
  return entries;
}

}  // namespace rorer_edazuri::browser_proxy::pac
