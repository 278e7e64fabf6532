#pragma once
// URLs as browsers read them. Every check that decides where the shell, its browser or its proxy
// may connect parses with this one parser, so that the check and the connection can never read an
// address differently. It follows the URL rules browsers share: the schemes browsers know
// (http, https, ws, wss, ftp, file) get their hosts normalised (lower case, IDNA, the numeric IPv4
// forms, canonical IPv6) and their default ports dropped; tabs and newlines vanish; backslashes
// separate like slashes; dot segments are resolved; every other scheme keeps an opaque host.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/url_host.h"

namespace rorer_edazuri::base {

// The origin of a URL: for http, https, ws, wss and ftp (and blob URLs of http or https ones) the
// scheme, host and port; for every other URL an opaque origin, written "null".
class UrlOrigin {
 public:
  static UrlOrigin opaque() { return UrlOrigin(); }
  static UrlOrigin tuple(std::string scheme, UrlHost host, std::optional<std::uint16_t> port);

  bool is_opaque() const { return opaque_; }
  // For a tuple origin only.
  const std::string& scheme() const { return scheme_; }
  const UrlHost& host() const { return host_; }
  // The explicit port; nothing when the URL used its scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  // The explicit port or the scheme's default.
  std::optional<std::uint16_t> effective_port() const;

  // "https://example.com:8443", "http://[::1]", or "null".
  std::string serialize() const;

  // Tuple origins are equal when scheme, host and port are; an opaque origin equals no origin.
  friend bool operator==(const UrlOrigin& a, const UrlOrigin& b);

 private:
  UrlOrigin() : host_(UrlHost::empty()) {}
  bool opaque_ = true;
  std::string scheme_;
  UrlHost host_;
  std::optional<std::uint16_t> port_;
};

class Url {
 public:
  // Parses `input` on its own, or relative to `base`. Leading and trailing control characters and
  // spaces are dropped. Fails with a sentence naming the input.
  static Result<Url> parse(std::string_view input, const Url* base = nullptr);
  // The same with a base given as text; fails when the base does not parse.
  static Result<Url> parse(std::string_view input, std::string_view base);

  // The default port of a scheme browsers know (80, 443, 21); nothing for the others and file.
  static std::optional<std::uint16_t> default_port(std::string_view scheme);

  // Lower-case scheme without the colon: "https".
  const std::string& scheme() const { return scheme_; }
  // Whether the scheme is one browsers know (http, https, ws, wss, ftp, file).
  bool is_special() const;
  // Percent-encoded user name and password; empty when absent.
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  bool has_credentials() const { return !username_.empty() || !password_.empty(); }
  // Nothing for URLs such as "mailto:x" or "about:blank"; the empty host for "file:///x".
  const std::optional<UrlHost>& host() const { return host_; }
  // The explicit port; a URL that names its scheme's default port has none.
  std::optional<std::uint16_t> port() const { return port_; }
  // The explicit port, else the scheme's default.
  std::optional<std::uint16_t> port_or_default() const;
  // A path that is one opaque text ("mailto:a@b", "data:,x") rather than slash-separated segments.
  bool has_opaque_path() const { return opaque_path_; }
  // Percent-encoded query and fragment without "?" and "#"; nothing when absent, which differs
  // from present but empty.
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // The text form, "href". Parsing it again gives an equal URL.
  std::string serialize(bool exclude_fragment = false) const;
  std::string href() const { return serialize(); }

  // What a browser's URL object answers for its parts: protocol "https:", host "example.com:8443"
  // (with the port), hostname "example.com", port "8443" or "", pathname, search "?q" or "",
  // hash "#f" or "".
  std::string protocol() const { return scheme_ + ":"; }
  std::string host_with_port() const;
  std::string hostname() const;
  std::string port_text() const;
  std::string pathname() const { return path_; }
  std::string search() const;
  std::string hash() const;

  UrlOrigin origin() const;

  friend bool operator==(const Url&, const Url&) = default;

 private:
  friend class UrlParser;
  Url() = default;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<UrlHost> host_;
  std::optional<std::uint16_t> port_;
  // The serialised path: "/a/b" for segments "a" and "b", "" for no segments, or the opaque path.
  std::string path_;
  bool opaque_path_ = false;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// A URI in the generic syntax, read leniently: "scheme:" then, when "//" follows, an authority
// ("user:pass@host:port", the host possibly "[...]"), then path, "?query" and "#fragment". Every
// text that Url::serialize produces reads; texts with control characters, spaces in the authority,
// a port that is not a number up to 65535 or an unclosed "[" do not. Nothing is decoded.
struct UriReference {
  std::string_view scheme;
  bool has_authority = false;
  std::string_view authority;  // as written: userinfo, host and port
  std::optional<std::string_view> userinfo;
  std::string_view host;  // with the brackets of an IPv6 literal
  std::optional<std::uint16_t> port;
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};
std::optional<UriReference> parse_uri(std::string_view text);
// A URI whose authority names a host: "socks5://user@proxy:1080", "http://[::1]:8080/".
bool is_uri_with_authority(std::string_view text);

}  // namespace rorer_edazuri::base
