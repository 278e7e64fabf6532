/*
 * Turns the host text of a URL into a UrlHost whose kind says how it was read. parse_url_host
 * picks one of three routes: brackets lead to IPv6, a scheme browsers do not know leads to an
 * opaque host, and the rest is decoded and converted to ASCII before it is judged a domain or an
 * IPv4 address. That order matters, because an escaped or Unicode spelling must be reduced to
 * plain ASCII before the numeric test sees it. Failures carry a message quoting the rejected text.
 */
#include "base/url_host.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/idna.h"
#include "base/percent_encode.h"
#include "base/text.h"

namespace rorer_edazuri::base {

namespace {

Error invalid_host(std::string_view text) {
  return err("\"" + std::string(text) + "\" is not a valid host.");
}

bool is_forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Adds "%" and the remaining control characters to the opaque host's list, so "a%2525b", which
// still holds "%25" after one decoding, is refused as a domain.
bool is_forbidden_domain_char(unsigned char c) {
  return is_forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// One part of a numeric IPv4 host: decimal, octal after a leading "0", hexadecimal after "0x";
// "0x" alone is zero. Values beyond 32 bits are kept as "too large" rather than overflowing.
constexpr std::uint64_t kTooLarge = std::uint64_t{1} << 40;

std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    radix = 16;
  } else if (text.size() >= 2 && text[0] == '0') {
    text.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : text) {
    const int digit = hex_digit_value(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    // Clamping at 2^40 keeps the next multiplication by at most 16 well inside 64 bits, while
    // staying above 2^32, the largest limit parse_ipv4_host applies, so a clamped part is still
    // refused.
    value = std::min(value * radix + static_cast<unsigned>(digit), kTooLarge);
  }
  return value;
}

bool ends_in_a_number(std::string_view text) {
  if (text.empty()) return false;
  if (text.ends_with('.')) text.remove_suffix(1);  // one empty last part does not count
  const std::size_t dot = text.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? text : text.substr(dot + 1);
  // Digits alone count even when they are no valid number: "a.08" is bad octal, yet it must go to
  // parse_ipv4_host and fail there instead of passing as a domain.
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
  return parse_ipv4_number(last).has_value();
}

Result<UrlHost> parse_ipv4_host(std::string_view text) {
  auto parts = split(text, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return invalid_host(text);
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return invalid_host(text);
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return invalid_host(text);
  }
  // The last part fills all the bytes the earlier ones leave. "0x7f.1" has two parts, so the last
  // must be below 2^24, and the result is 127 * 2^24 + 1, or 127.0.0.1.
  if (numbers.back() >= std::uint64_t{1} << (8 * (5 - numbers.size()))) return invalid_host(text);
  std::uint64_t value = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) value += numbers[i] << (8 * (3 - i));
  return UrlHost::address(IpAddress::v4(static_cast<std::uint32_t>(value)));
}

Result<UrlHost> parse_opaque_host(std::string_view text) {
  for (char c : text) {
    if (is_forbidden_host_char(static_cast<unsigned char>(c))) return invalid_host(text);
  }
  return UrlHost::opaque(percent_encode(text, EncodeSet::C0Control));
}

}  // namespace

UrlHost UrlHost::domain(std::string name) {
  UrlHost h;
  h.kind_ = Kind::Domain;
  h.name_ = std::move(name);
  return h;
}

UrlHost UrlHost::address(const IpAddress& address) {
  UrlHost h;
  h.kind_ = address.is_v6() ? Kind::Ipv6 : Kind::Ipv4;
  h.ip_ = address;
  return h;
}

UrlHost UrlHost::opaque(std::string text) {
  UrlHost h;
  h.kind_ = Kind::Opaque;
  h.name_ = std::move(text);
  return h;
}

UrlHost UrlHost::empty() { return UrlHost(); }

std::string UrlHost::serialize() const {
  switch (kind_) {
    case Kind::Ipv4: return ip_.to_string();
    case Kind::Ipv6: return "[" + ip_.to_string() + "]";
    default: return name_;
  }
}

Result<UrlHost> parse_url_host(std::string_view text, bool special) {
  if (text.starts_with('[')) {
    if (!text.ends_with(']') || text.size() < 2) return invalid_host(text);
    auto address = IpAddress::parse_ipv6(text.substr(1, text.size() - 2));
    if (!address) return invalid_host(text);
    return UrlHost::address(*address);
  }
  if (!special) return parse_opaque_host(text);
  if (text.empty()) return invalid_host(text);

  std::string domain = text.find('%') == std::string_view::npos ? std::string(text) : percent_decode(text);
  if (!is_valid_utf8(domain)) domain = utf8_lossy(domain);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return invalid_host(text);
  // Checked after decoding, since an escape can bring in a separator: "a%2Fb" becomes "a/b" and
  // must not pass as a host.
  for (char c : *ascii) {
    if (is_forbidden_domain_char(static_cast<unsigned char>(c))) return invalid_host(text);
  }
  if (ends_in_a_number(*ascii)) return parse_ipv4_host(*ascii);
  return UrlHost::domain(std::move(*ascii));
}

}  // namespace rorer_edazuri::base
