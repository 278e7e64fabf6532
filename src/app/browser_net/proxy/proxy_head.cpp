#include "app/browser_net/proxy/proxy_head.h"

#include <algorithm>
#include <vector>

#include "app/browser_net/proxy/proxy_limits.h"
#include "base/text.h"

namespace rorer_edazuri::browser_proxy {

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

// The request line's tokens: runs of space, tab, line feed, form feed or carriage return
// separate them; leading ones are skipped.
std::vector<std::string_view> request_line_tokens(std::string_view line, std::size_t wanted) {
  auto separator = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < line.size() && tokens.size() < wanted) {
    while (i < line.size() && separator(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !separator(line[i])) ++i;
    if (i > start) tokens.push_back(line.substr(start, i - start));
  }
  return tokens;
}

// "HTTP/1.0", "HTTP/1.1": the versions this proxy speaks with the browser and passes on. A later
// minor version exists nowhere, and peers would each guess differently at what it means.
bool is_http1_version(std::string_view version) { return version == "HTTP/1.0" || version == "HTTP/1.1"; }

// A header name's characters (a token): no space, no separator, nothing outside printable ASCII.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

std::optional<ProxyRequestHead> parse_connect(std::string_view target) {
  std::string text = "http://";
  text.append(target);
  text.push_back('/');
  auto url = base::Url::parse(text);
  if (!url || !url->host()) return std::nullopt;
  ProxyRequestHead head;
  head.host = url->host()->serialize();
  head.port = url->port().value_or(80);
  return head;
}

// Header lines whose meaning ends at this hop: they are not passed on.
bool is_hop_by_hop(std::string_view name) {
  for (std::string_view dropped : {"connection", "keep-alive", "proxy-connection", "proxy-authorization"}) {
    if (base::equals_ignore_ascii_case(name, dropped)) return true;
  }
  return false;
}

// A CR or LF that is not part of a CR LF, or a NUL, anywhere in the head. Peers split such lines
// differently (some end a line at a lone LF, some cut at a NUL), so a header this proxy never
// saw could reach the upstream inside one it passed on.
bool has_stray_line_break_or_nul(std::string_view head) {
  for (std::size_t i = 0; i < head.size(); ++i) {
    char c = head[i];
    if (c == '\0') return true;
    if (c == '\r' && (i + 1 == head.size() || head[i + 1] != '\n')) return true;
    if (c == '\n' && (i == 0 || head[i - 1] != '\r')) return true;
  }
  return false;
}

// A control character other than a tab in a header's value: DEL, a vertical tab or a form feed is
// white space to some peers, part of the value or the end of the line to others.
bool has_control_character(std::string_view value) {
  return std::any_of(value.begin(), value.end(), [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

// The header lines after the request line, without the empty ones; nothing when one is not a
// name and a colon, or its value holds a control character. A name followed by white space, or a
// line that starts with it (a folded continuation), is read as something else by some peers:
// HTTP/1.1 asks for a 400.
std::optional<std::vector<std::string_view>> header_lines(std::string_view rest) {
  std::vector<std::string_view> lines;
  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    if (line.empty()) continue;
    auto colon = line.find(':');
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return std::nullopt;
    if (has_control_character(line.substr(colon + 1))) return std::nullopt;
    lines.push_back(line);
  }
  return lines;
}

std::string_view header_name(std::string_view line) { return line.substr(0, line.find(':')); }

// "Host: " and the target's authority: a proxy sends the host the absolute target names, not a
// Host line of the browser's, which may name another or come twice.
std::string host_line(const base::Url& url) {
  std::string line = "Host: " + url.host()->serialize();
  if (auto port = url.port()) line += ":" + std::to_string(*port);
  return line + "\r\n";
}

// The names the Connection lines list, in lower case: those headers belong to this hop alone.
// Upgrade is the exception the proxy carries on itself, declaring it anew for the next hop.
std::vector<std::string> connection_named_headers(const std::vector<std::string_view>& lines) {
  std::vector<std::string> names;
  for (std::string_view line : lines) {
    if (!base::equals_ignore_ascii_case(header_name(line), "connection")) continue;
    for (std::string_view token : base::split(line.substr(line.find(':') + 1), ',')) {
      token = base::trim(token);
      if (!token.empty() && !base::equals_ignore_ascii_case(token, "upgrade")) names.push_back(base::ascii_lower(token));
    }
  }
  return names;
}

}  // namespace

std::optional<std::size_t> find_head_end(std::string_view bytes) {
  auto at = bytes.find(kHeadEnd);
  if (at == std::string_view::npos) return std::nullopt;
  return at + kHeadEnd.size();
}

HeadBuffer::State HeadBuffer::state() {
  if (buffer_.size() >= kHeadEnd.size()) {
    if (auto end = find_head_end(buffer_)) {
      head_end_ = *end;
      return State::complete;
    }
  }
  return buffer_.size() > kHeadBufferLimit ? State::too_large : State::need_more;
}

RawHead HeadBuffer::take() {
  RawHead raw;
  raw.rest = buffer_.substr(head_end_);
  buffer_.resize(head_end_);
  raw.text = std::move(buffer_);
  buffer_.clear();
  head_end_ = 0;
  return raw;
}

std::optional<ProxyRequestHead> parse_request_head(std::string_view head) {
  if (has_stray_line_break_or_nul(head)) return std::nullopt;
  auto line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  auto lines = header_lines(line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2));
  if (!lines) return std::nullopt;
  // The request line is text; header values may carry any byte past ASCII (a cookie may hold
  // Latin-1 text), which is passed on as it came.
  if (!base::is_valid_utf8(request_line)) return std::nullopt;
  auto tokens = request_line_tokens(request_line, 3);
  // The method is a token: a control character inside it would end it early for some peers.
  if (tokens.size() < 3 || !is_token(tokens[0]) || !is_http1_version(tokens[2])) return std::nullopt;
  if (base::equals_ignore_ascii_case(tokens[0], "CONNECT")) return parse_connect(tokens[1]);

  auto parsed = base::Url::parse(tokens[1]);
  if (!parsed) return std::nullopt;
  base::Url url = std::move(parsed).value();
  if (url.scheme() == "ws") {
    // ws and http share their default port, so the rest of the text reads the same.
    auto as_http = base::Url::parse("http" + url.href().substr(2));
    if (!as_http) return std::nullopt;
    url = std::move(as_http).value();
  }
  if (url.scheme() != "http" || !url.host()) return std::nullopt;

  ProxyRequestHead result;
  result.headers = host_line(url);
  const auto named = connection_named_headers(*lines);
  for (std::string_view line : *lines) {
    std::string_view name = header_name(line);
    if (is_hop_by_hop(name) || base::equals_ignore_ascii_case(name, "host")) continue;
    if (std::find(named.begin(), named.end(), base::ascii_lower(name)) != named.end()) continue;
    if (base::equals_ignore_ascii_case(name, "upgrade")) result.upgrade = true;
    result.headers.append(line);
    result.headers.append("\r\n");
  }
  result.host = url.host()->serialize();
  result.port = url.port().value_or(80);
  result.method = std::string(tokens[0]);
  result.version = std::string(tokens[2]);
  result.url = std::move(url);
  return result;
}

std::string local_answer(std::string_view status, std::string_view sentence) {
  std::string answer = "HTTP/1.1 ";
  answer.append(status);
  if (!sentence.empty()) answer.append("\r\nContent-Type: text/plain; charset=utf-8");
  answer.append("\r\nContent-Length: ");
  answer.append(std::to_string(sentence.size()));
  answer.append("\r\nConnection: close\r\n\r\n");
  answer.append(sentence);
  return answer;
}

}  // namespace rorer_edazuri::browser_proxy
