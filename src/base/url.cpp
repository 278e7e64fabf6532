/*
 * Turns text into a normalised Url, writes it back, and derives origins from it. UrlParser cleans
 * the input, then run() feeds it to step(), which fills url_ piece by piece and resolves a
 * relative reference by copying parts of the base. A state hands a character on to the next state
 * by moving p_ back, and collects unfinished text in buffer_. The scheme decides much of the path
 * taken: the special ones accept backslashes as slashes and lose their default port. parse_uri()
 * is separate and simpler: it splits an absolute URI into its parts without normalising or
 * resolving anything.
 */
#include "base/url.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/percent_encode.h"
#include "base/text.h"

namespace rorer_edazuri::base {

namespace {

// Bytes are read as 0 to 255, so -1 cannot collide with one, and the character tests below can
// take it as it is.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
char lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c); }

struct SpecialScheme {
  std::string_view name;
  std::optional<std::uint16_t> port;
};
constexpr std::array<SpecialScheme, 6> kSpecialSchemes{{
    {"ftp", 21}, {"file", std::nullopt}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}}};

// The comparison is exact and the table is lower case, so callers pass a scheme that is already
// lower case. The pointer refers to the static table and stays valid; null means the scheme is not
// special.
const SpecialScheme* find_special(std::string_view scheme) {
  for (const auto& s : kSpecialSchemes) {
    if (s.name == scheme) return &s;
  }
  return nullptr;
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }

// The letter must stand alone as a segment: "C|/x" and "C:" count, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

// A percent-encoded dot counts as a dot, so "%2E" cannot slip through as an ordinary segment name.
bool is_single_dot(std::string_view s) { return s == "." || equals_ignore_ascii_case(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignore_ascii_case(s, ".%2e") || equals_ignore_ascii_case(s, "%2e.") ||
         equals_ignore_ascii_case(s, "%2e%2e");
}

// The input as the parser reads it: without leading and trailing control characters and spaces,
// without tabs and newlines anywhere, and with broken UTF-8 repaired the way a browser decodes it.
std::string_view clean_input(std::string_view input, std::string& storage) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  bool has_tab_or_newline = false;
  bool ascii = true;
  for (char c : input) {
    has_tab_or_newline = has_tab_or_newline || c == '\t' || c == '\n' || c == '\r';
    ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  }
  // The usual case returns a view of the caller's text without copying. Otherwise the result views
  // `storage`, which must then outlive it.
  if (!has_tab_or_newline && (ascii || is_valid_utf8(input))) return input;
  storage.clear();
  // Tabs and newlines go before the UTF-8 repair, so a multi-byte character with a newline in the
  // middle is whole again when it is checked.
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') storage += c;
  }
  if (!ascii && !is_valid_utf8(storage)) storage = utf8_lossy(storage);
  return storage;
}

Error not_a_url(std::string_view input) { return err(fmt::format("\"{}\" is not a valid URL.", input)); }

}  // namespace

// The state machine of the URL rules, one state per step, reading the cleaned input byte by byte.
// Non-ASCII bytes only ever land in buffers that are percent-encoded or handed to the host parser
// whole, so bytes serve where the rules speak of code points.
class UrlParser {
 public:
  // input_ may view storage_, and original_ views the caller's text, so the parser has to stay in
  // place and the text has to live until run() returns.
  UrlParser(std::string_view original, const Url* base) : original_(original), base_(base) {
    input_ = clean_input(original, storage_);
  }

  Result<Url> run() {
    const auto n = static_cast<std::ptrdiff_t>(input_.size());
    // The loop goes one step past the last byte so that the current state sees kEof and can finish
    // its piece. A state that moves p_ back at the end makes the next state see kEof too; the loop
    // stops only when a step leaves p_ at the end.
    for (p_ = 0;; ++p_) {
      if (!step()) return not_a_url(original_);
      if (p_ >= n) break;
    }
    return std::move(url_);
  }

 private:
  enum class State {
    SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
    SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port, File, FileSlash, FileHost,
    PathStart, Path, OpaquePath, Query, Fragment,
  };

  // Any index outside the input gives kEof, so states can look at p_ + 1 without a length check.
  // The cast keeps bytes from 0x80 up from turning negative.
  int at(std::ptrdiff_t i) const {
    return i >= 0 && i < static_cast<std::ptrdiff_t>(input_.size()) ? static_cast<unsigned char>(input_[static_cast<std::size_t>(i)])
                                                                      : kEof;
  }
  std::string_view remaining_from(std::ptrdiff_t i) const {
    return i < static_cast<std::ptrdiff_t>(input_.size()) ? input_.substr(static_cast<std::size_t>(i)) : std::string_view{};
  }
  bool special() const { return special_ != nullptr; }
  bool is_slash(int c) const { return c == '/' || (special() && c == '\\'); }
  bool ends_authority(int c) const { return c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\'); }

  // Where the run that starts with the current character ends: at the next of `stops` (or of the
  // backslashes where they separate), or at the end. The states treat every character of such a
  // run alike, so they take it at once; the current one is always part of it.
  std::ptrdiff_t run_end(std::string_view stops, bool backslash_stops) const {
    std::size_t i = static_cast<std::size_t>(p_) + 1;
    for (; i < input_.size(); ++i) {
      const char ch = input_[i];
      if (backslash_stops && ch == '\\') break;
      bool stop = false;
      for (char s : stops) stop = stop || ch == s;
      if (stop) break;
    }
    return static_cast<std::ptrdiff_t>(i);
  }
  std::string_view run_from_here(std::ptrdiff_t end) const {
    return input_.substr(static_cast<std::size_t>(p_), static_cast<std::size_t>(end - p_));
  }

  // special_ must follow url_.scheme_, because it decides how backslashes, empty hosts and default
  // ports are treated; states set the scheme through here for that reason.
  void set_scheme(std::string scheme) {
    url_.scheme_ = std::move(scheme);
    special_ = find_special(url_.scheme_);
  }

  // --- the path as one text of "/segment" pieces ---
  bool path_empty() const { return url_.path_.empty(); }
  // The path must not be empty. With one segment find() gives npos, and npos - 1 is still longer
  // than the text, so the rest is taken: "/C:" gives "C:", and "/a/b" gives "a".
  std::string_view first_segment() const {
    const std::string_view path = url_.path_;
    return path.substr(1, path.find('/', 1) - 1);
  }
  bool has_single_segment() const { return !path_empty() && url_.path_.find('/', 1) == std::string::npos; }
  void append_segment(std::string_view segment) {
    url_.path_ += '/';
    url_.path_ += segment;
  }
  // Drops the last segment: "/a/b" becomes "/a", and "/a" becomes empty. A file path that is just
  // a drive, "/C:", stays, so ".." cannot climb above the drive. An empty path is left alone.
  void shorten_path() {
    if (url_.scheme_ == "file" && has_single_segment() && is_normalized_windows_drive_letter(first_segment())) return;
    if (!path_empty()) url_.path_.erase(url_.path_.rfind('/'));
  }

  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }

  bool parse_host_into_url(std::string_view text) {
    auto host = parse_url_host(text, special());
    if (!host) return false;
    url_.host_ = std::move(*host);
    return true;
  }

  // At "?" or "#": starts the query or the fragment and says so.
  bool start_query_or_fragment(int c) {
    if (c == '?') {
      url_.query_ = "";
      state_ = State::Query;
      return true;
    }
    if (c == '#') {
      url_.fragment_ = "";
      state_ = State::Fragment;
      return true;
    }
    return false;
  }

  bool step();

  std::string_view original_;
  const Url* base_;
  std::string storage_;
  std::string_view input_;
  Url url_;
  const SpecialScheme* special_ = nullptr;
  State state_ = State::SchemeStart;
  // Empty whenever a new state begins, with two exceptions: SchemeStart passes on the first
  // letter, and FileHost passes a drive letter to Path.
  std::string buffer_;
  std::ptrdiff_t p_ = 0;
  // Set at the first "@" and kept; a later "@" then shows that the earlier one was part of the
  // credentials.
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

// Handles the character at p_ in the current state; false means the whole input is not a URL.
// run() adds one to p_ after each step, so "--p_" gives the same character to the next state, and
// "p_ = end - 1" continues at `end`.
bool UrlParser::step() {
  const int c = at(p_);
  switch (state_) {
    case State::SchemeStart:
      if (is_alpha(c)) {
        buffer_ += lower(c);
        state_ = State::Scheme;
      } else {
        state_ = State::NoScheme;
        --p_;
      }
      return true;

    case State::Scheme:
      if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
        buffer_ += lower(c);
      } else if (c == ':') {
        set_scheme(std::move(buffer_));
        // A moved-from string has an unspecified value, and later states append to the buffer, so
        // it is emptied explicitly.
        buffer_.clear();
        if (url_.scheme_ == "file") {
          state_ = State::File;
        } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
          state_ = State::SpecialRelativeOrAuthority;
        } else if (special()) {
          state_ = State::SpecialAuthoritySlashes;
        } else if (at(p_ + 1) == '/') {
          state_ = State::PathOrAuthority;
          ++p_;
        } else {
          url_.opaque_path_ = true;
          state_ = State::OpaquePath;
        }
      } else {
        // What looked like a scheme was ordinary text, as in "a/b". Reading restarts at index 0,
        // since the loop raises -1 to 0, and the buffer must be empty or the text would be taken
        // twice.
        buffer_.clear();
        state_ = State::NoScheme;
        p_ = -1;
      }
      return true;

    case State::NoScheme:
      // A relative reference needs a base, and a base with an opaque path, such as "mailto:a", has
      // no segments to resolve against, so it accepts only a new fragment.
      if (!base_ || (base_->opaque_path_ && c != '#')) return false;
      if (base_->opaque_path_) {
        set_scheme(base_->scheme_);
        url_.path_ = base_->path_;
        url_.opaque_path_ = true;
        url_.query_ = base_->query_;
        url_.fragment_ = "";
        state_ = State::Fragment;
      } else {
        state_ = base_->scheme_ != "file" ? State::Relative : State::File;
        --p_;
      }
      return true;

    case State::SpecialRelativeOrAuthority:
      if (c == '/' && at(p_ + 1) == '/') {
        state_ = State::SpecialAuthorityIgnoreSlashes;
        ++p_;
      } else {
        state_ = State::Relative;
        --p_;
      }
      return true;

    case State::PathOrAuthority:
      if (c == '/') {
        state_ = State::Authority;
      } else {
        state_ = State::Path;
        --p_;
      }
      return true;

    case State::Relative:
      set_scheme(base_->scheme_);
      if (is_slash(c)) {
        state_ = State::RelativeSlash;
      } else {
        copy_authority_from_base();
        url_.path_ = base_->path_;
        url_.query_ = base_->query_;
        if (!start_query_or_fragment(c) && c != kEof) {
          url_.query_.reset();
          shorten_path();
          state_ = State::Path;
          --p_;
        }
      }
      return true;

    case State::RelativeSlash:
      if (special() && (c == '/' || c == '\\')) {
        state_ = State::SpecialAuthorityIgnoreSlashes;
      } else if (c == '/') {
        state_ = State::Authority;
      } else {
        // One slash keeps the base's authority but not its path, which stays empty here and is
        // built from the input alone.
        copy_authority_from_base();
        state_ = State::Path;
        --p_;
      }
      return true;

    case State::SpecialAuthoritySlashes:
      state_ = State::SpecialAuthorityIgnoreSlashes;
      if (c == '/' && at(p_ + 1) == '/') {
        ++p_;
      } else {
        --p_;
      }
      return true;

    case State::SpecialAuthorityIgnoreSlashes:
      if (c != '/' && c != '\\') {
        state_ = State::Authority;
        --p_;
      }
      return true;

    case State::Authority:
      if (c == '@') {
        // Of several "@" the last one ends the credentials. In "a@b@c" the first sends "a" to the
        // user name; at the second the buffer becomes "%40b", which puts the earlier "@" back in
        // encoded form.
        if (at_sign_seen_) buffer_.insert(0, "%40");
        at_sign_seen_ = true;
        for (std::size_t i = 0; i < buffer_.size(); ++i) {
          // Only the first ":" separates name from password; for "a:b:c" the password receives
          // everything after it.
          if (buffer_[i] == ':' && !password_token_seen_) {
            password_token_seen_ = true;
            continue;
          }
          percent_encode_append(password_token_seen_ ? url_.password_ : url_.username_,
                                std::string_view(buffer_).substr(i, 1), EncodeSet::Userinfo);
        }
        buffer_.clear();
      } else if (ends_authority(c)) {
        if (at_sign_seen_ && buffer_.empty()) return false;
        p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
        buffer_.clear();
        state_ = State::Host;
      } else {
        const auto end = run_end("@/?#", special());
        buffer_ += run_from_here(end);
        p_ = end - 1;
      }
      return true;

    case State::Host:
      // Inside brackets a colon belongs to an IPv6 address: in "[::1]:80" only the colon after "]"
      // starts the port.
      if (c == ':' && !inside_brackets_) {
        if (buffer_.empty() || !parse_host_into_url(buffer_)) return false;
        buffer_.clear();
        state_ = State::Port;
      } else if (ends_authority(c)) {
        --p_;
        // Special schemes need a host; for others the empty text goes on to parse_url_host().
        if (special() && buffer_.empty()) return false;
        if (!parse_host_into_url(buffer_)) return false;
        buffer_.clear();
        state_ = State::PathStart;
      } else if (c == '[' || c == ']') {
        inside_brackets_ = c == '[';
        buffer_ += static_cast<char>(c);
      } else {
        const auto end = run_end(":[]/?#", special());
        buffer_ += run_from_here(end);
        p_ = end - 1;
      }
      return true;

    case State::Port:
      if (is_digit(c)) {
        buffer_ += static_cast<char>(c);
      } else if (ends_authority(c)) {
        if (!buffer_.empty()) {
          std::uint32_t port = 0;
          for (char d : buffer_) {
            port = port * 10 + static_cast<std::uint32_t>(d - '0');
            // Checked at every digit, so the value stays below 655,360 and cannot overflow however
            // many digits follow. Leading zeros are harmless: "0080" is 80.
            if (port > 65535) return false;
          }
          if (special() && special_->port == port) {
            url_.port_.reset();
          } else {
            url_.port_ = static_cast<std::uint16_t>(port);
          }
          buffer_.clear();
        }
        state_ = State::PathStart;
        --p_;
      } else {
        return false;
      }
      return true;

    case State::File:
      set_scheme("file");
      // A file URL has an empty host rather than none, which makes serialize() write the "//".
      url_.host_ = UrlHost::empty();
      if (c == '/' || c == '\\') {
        state_ = State::FileSlash;
      } else if (base_ && base_->scheme_ == "file") {
        url_.host_ = base_->host_;
        url_.path_ = base_->path_;
        url_.query_ = base_->query_;
        if (!start_query_or_fragment(c) && c != kEof) {
          url_.query_.reset();
          // A reference such as "C|/x" names its own drive, so the base path is dropped whole
          // instead of losing just its last segment.
          if (!starts_with_windows_drive_letter(remaining_from(p_))) {
            shorten_path();
          } else {
            url_.path_.clear();
          }
          state_ = State::Path;
          --p_;
        }
      } else {
        state_ = State::Path;
        --p_;
      }
      return true;

    case State::FileSlash:
      if (c == '/' || c == '\\') {
        state_ = State::FileHost;
      } else {
        if (base_ && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          if (!starts_with_windows_drive_letter(remaining_from(p_)) && !base_->path_.empty()) {
            const std::string_view base_path = base_->path_;
            const std::string_view base_first = base_path.substr(1, base_path.find('/', 1) - 1);
            if (is_normalized_windows_drive_letter(base_first)) append_segment(base_first);
          }
        }
        state_ = State::Path;
        --p_;
      }
      return true;

    case State::FileHost:
      if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
        --p_;
        if (is_windows_drive_letter(buffer_)) {
          // "file://C:/x": the drive letter starts the path; the buffer carries it there.
          state_ = State::Path;
        } else if (buffer_.empty()) {
          url_.host_ = UrlHost::empty();
          state_ = State::PathStart;
        } else {
          if (!parse_host_into_url(buffer_)) return false;
          if (url_.host_->kind() == UrlHost::Kind::Domain && url_.host_->name() == "localhost") url_.host_ = UrlHost::empty();
          buffer_.clear();
          state_ = State::PathStart;
        }
      } else {
        buffer_ += static_cast<char>(c);
      }
      return true;

    case State::PathStart:
      if (special()) {
        state_ = State::Path;
        if (c != '/' && c != '\\') --p_;
      } else if (!start_query_or_fragment(c) && c != kEof) {
        state_ = State::Path;
        if (c != '/') --p_;
      }
      return true;

    case State::Path:
      if (c == kEof || is_slash(c) || c == '?' || c == '#') {
        const bool slash = is_slash(c);
        // A dot segment that ends the path leaves a trailing slash: "/a/.." becomes "/" and "/a/."
        // becomes "/a/". When a slash follows, the next segment supplies it, so nothing is
        // appended here.
        if (is_double_dot(buffer_)) {
          shorten_path();
          if (!slash) append_segment("");
        } else if (is_single_dot(buffer_) && !slash) {
          append_segment("");
        } else if (!is_single_dot(buffer_)) {
          // The first segment of a file path is stored with a colon, "C|" as "C:", the only form
          // that shorten_path() protects.
          if (url_.scheme_ == "file" && path_empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
          append_segment(buffer_);
        }
        buffer_.clear();
        start_query_or_fragment(c);
      } else {
        const auto end = run_end("/?#", special());
        percent_encode_append(buffer_, run_from_here(end), EncodeSet::Path);
        p_ = end - 1;
      }
      return true;

    case State::OpaquePath:
      // The text goes straight into the path without splitting, so dots and slashes have no
      // special meaning here.
      if (!start_query_or_fragment(c) && c != kEof) {
        const auto end = run_end("?#", false);
        percent_encode_append(url_.path_, run_from_here(end), EncodeSet::C0Control);
        p_ = end - 1;
      }
      return true;

    case State::Query:
      if (c == '#' || c == kEof) {
        // The query is encoded in one go at its end, with a set chosen by the scheme.
        percent_encode_append(*url_.query_, buffer_, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
        buffer_.clear();
        if (c == '#') {
          url_.fragment_ = "";
          state_ = State::Fragment;
        }
      } else {
        const auto end = run_end("#", false);
        buffer_ += run_from_here(end);
        p_ = end - 1;
      }
      return true;

    case State::Fragment:
      if (c != kEof) {
        // Nothing ends a fragment, so the rest of the input is taken at once, further "#"
        // characters included.
        const auto end = static_cast<std::ptrdiff_t>(input_.size());
        percent_encode_append(*url_.fragment_, run_from_here(end), EncodeSet::Fragment);
        p_ = end - 1;
      }
      return true;
  }
  return false;
}

// --- Url -------------------------------------------------------------------------------------------

Result<Url> Url::parse(std::string_view input, const Url* base) { return UrlParser(input, base).run(); }

// The base must be a complete URL by itself; if it is not, its error is returned even when `input`
// would not have needed it.
Result<Url> Url::parse(std::string_view input, std::string_view base) {
  auto parsed_base = parse(base);
  if (!parsed_base) return std::move(parsed_base).take_error();
  return parse(input, &*parsed_base);
}

std::optional<std::uint16_t> Url::default_port(std::string_view scheme) {
  const SpecialScheme* s = find_special(scheme);
  return s ? s->port : std::nullopt;
}

bool Url::is_special() const { return find_special(scheme_) != nullptr; }

std::optional<std::uint16_t> Url::port_or_default() const { return port_ ? port_ : default_port(scheme_); }

// Writes the parts so that they parse back into the same ones. For "a:/.//b" the stored path is
// "//b" with no host; without the added "/." it would read as host "b".
std::string Url::serialize(bool exclude_fragment) const {
  std::string out;
  out.reserve(scheme_.size() + path_.size() + 32);
  out += scheme_;
  out += ':';
  if (host_) {
    out += "//";
    if (has_credentials()) {
      out += username_;
      if (!password_.empty()) {
        out += ':';
        out += password_;
      }
      out += '@';
    }
    out += host_->serialize();
    if (port_) fmt::format_to(std::back_inserter(out), ":{}", *port_);
  } else if (!opaque_path_ && path_.size() > 1 && path_[0] == '/' && path_[1] == '/') {
    // A path that starts with an empty segment would read back as an authority.
    out += "/.";
  }
  out += path_;
  if (query_) {
    out += '?';
    out += *query_;
  }
  if (!exclude_fragment && fragment_) {
    out += '#';
    out += *fragment_;
  }
  return out;
}

std::string Url::host_with_port() const {
  if (!host_) return {};
  if (!port_) return host_->serialize();
  return fmt::format("{}:{}", host_->serialize(), *port_);
}

std::string Url::hostname() const { return host_ ? host_->serialize() : std::string(); }

std::string Url::port_text() const { return port_ ? std::to_string(*port_) : std::string(); }

std::string Url::search() const { return query_ && !query_->empty() ? "?" + *query_ : std::string(); }

std::string Url::hash() const { return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string(); }

UrlOrigin Url::origin() const {
  if (scheme_ == "blob") {
    // A blob URL belongs to the web origin that made it, written as its path.
    auto inner = Url::parse(path_);
    // The inner URL has to be http or https, so this call cannot reach the blob branch again.
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return UrlOrigin::opaque();
  }
  if (scheme_ == "ftp" || scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss") {
    // The parser refuses these schemes without a host, so host_ is set for a parsed Url.
    return UrlOrigin::tuple(scheme_, *host_, port_);
  }
  return UrlOrigin::opaque();
}

// --- UrlOrigin -------------------------------------------------------------------------------------

UrlOrigin UrlOrigin::tuple(std::string scheme, UrlHost host, std::optional<std::uint16_t> port) {
  UrlOrigin o;
  o.opaque_ = false;
  o.scheme_ = std::move(scheme);
  o.host_ = std::move(host);
  o.port_ = port;
  return o;
}

std::optional<std::uint16_t> UrlOrigin::effective_port() const {
  return port_ ? port_ : Url::default_port(scheme_);
}

std::string UrlOrigin::serialize() const {
  if (opaque_) return "null";
  std::string out = scheme_ + "://" + host_.serialize();
  if (port_) fmt::format_to(std::back_inserter(out), ":{}", *port_);
  return out;
}

// An opaque origin equals nothing, not even itself. Comparing serialised text instead would make
// all opaque origins equal, since each is written "null". Ports compare as stored, with a default
// port unset on both sides.
bool operator==(const UrlOrigin& a, const UrlOrigin& b) {
  return !a.opaque_ && !b.opaque_ && a.scheme_ == b.scheme_ && a.host_ == b.host_ && a.port_ == b.port_;
}

// --- Generic URI syntax ----------------------------------------------------------------------------

std::optional<UriReference> parse_uri(std::string_view text) {
  // Control characters, and anything beyond ASCII, never occur in a serialised URL.
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F) return std::nullopt;
  }
  UriReference uri;
  const std::size_t colon = text.find(':');
  // A scheme is required and must start with a letter, so relative references are refused.
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
  uri.scheme = text.substr(0, colon);
  for (char c : uri.scheme) {
    if (!is_alpha(static_cast<unsigned char>(c)) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  std::string_view rest = text.substr(colon + 1);

  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    uri.has_authority = true;
    // find_first_of gives npos when no path, query or fragment follows; min turns that into the
    // full length.
    const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, end);
    uri.authority = authority;
    rest.remove_prefix(end);
    if (authority.find(' ') != std::string_view::npos) return std::nullopt;
    // The last "@" separates, as in UrlParser: "a@b@c" gives the userinfo "a@b" and the host "c".
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      uri.userinfo = authority.substr(0, at);
      authority.remove_prefix(at + 1);
    }
    std::size_t host_end = 0;
    if (authority.starts_with('[')) {
      // The brackets stay in the host, and the colons between them are not taken for a port:
      // "[::1]:80" splits at 5 into "[::1]" and ":80".
      host_end = authority.find(']');
      if (host_end == std::string_view::npos) return std::nullopt;
      ++host_end;
    } else {
      host_end = std::min(authority.find(':'), authority.size());
      if (authority.substr(0, host_end).find_first_of("[]") != std::string_view::npos) return std::nullopt;
    }
    uri.host = authority.substr(0, host_end);
    const std::string_view port = authority.substr(host_end);
    if (!port.empty()) {
      // Only a port may follow the closing bracket, so "[::1]x" is refused. A lone ":" passes and
      // leaves the port unset.
      if (port[0] != ':') return std::nullopt;
      if (port.size() > 1) {
        const auto value = parse_u64(port.substr(1));
        if (!value || *value > 65535) return std::nullopt;
        uri.port = static_cast<std::uint16_t>(*value);
      }
    }
  }

  // The fragment is cut off before the query is looked for, because it may contain "?": "a:b#c?d"
  // has the fragment "c?d" and no query.
  const std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    uri.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  const std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    uri.query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  uri.path = rest;
  return uri;
}

bool is_uri_with_authority(std::string_view text) {
  const auto uri = parse_uri(text);
  return uri && uri->has_authority && !uri->host.empty();
}

}  // namespace rorer_edazuri::base
