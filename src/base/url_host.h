#pragma once
// The host of a URL as browsers read it: a domain name in its lower-case ASCII form, an IPv4
// address (also from the shortened, octal and hexadecimal forms such as "0x7f.1"), a bracketed
// IPv6 address, the opaque host of a scheme browsers do not know, or the empty host of a file URL.

#include <string>
#include <string_view>

#include "base/ip_address.h"
#include "base/result.h"

namespace rorer_edazuri::base {

class UrlHost {
 public:
  enum class Kind { Domain, Ipv4, Ipv6, Opaque, Empty };

  static UrlHost domain(std::string name);
  static UrlHost address(const IpAddress& address);
  static UrlHost opaque(std::string text);
  static UrlHost empty();

  Kind kind() const { return kind_; }
  bool is_address() const { return kind_ == Kind::Ipv4 || kind_ == Kind::Ipv6; }
  // The domain's ASCII name or the opaque host's text; empty for the other kinds.
  const std::string& name() const { return name_; }
  // Only for the address kinds.
  const IpAddress& ip() const { return ip_; }

  // The host as a URL writes it: "example.com", "127.0.0.1", "[::1]".
  std::string serialize() const;

  friend bool operator==(const UrlHost&, const UrlHost&) = default;

 private:
  UrlHost() : ip_(IpAddress::v4(0)) {}
  Kind kind_ = Kind::Empty;
  std::string name_;
  IpAddress ip_;
};

// Reads the host text of a URL (percent escapes, Unicode and the numeric IPv4 forms included).
// `special` is whether the URL's scheme is one browsers know (http, https, ws, wss, ftp, file);
// other schemes get an opaque host. The text is never empty for a special scheme.
Result<UrlHost> parse_url_host(std::string_view text, bool special);

}  // namespace rorer_edazuri::base
