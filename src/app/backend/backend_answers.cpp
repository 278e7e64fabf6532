/*
 * Turns the backend's bytes into small typed answers without any I/O. parse_raw_http_response()
 * splits status and body, read_login_answer() reduces a login body to a LoginAnswer, and two
 * functions draw different conclusions from that one struct: sign_in_answer() for the front end
 * and credential_answer() for the next request. Failures of the login readers come back as fixed
 * texts or as valid = false, so nothing of a body with tokens reaches an error.
 */
#include "app/backend/backend_answers.h"

#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"

namespace rorer_edazuri::backend_client {

namespace {

std::optional<std::string> string_member(const base::Json& object, const char* key) {
  auto it = object.find(key);
  // A member of another type, null included, counts as absent rather than making the whole answer
  // invalid.
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool true_member(const base::Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

base::Result<RawHttpResponse> parse_raw_http_response(std::string_view bytes) {
  std::size_t end = bytes.size() >= 4 ? bytes.find("\r\n\r\n") : std::string_view::npos;
  if (end == std::string_view::npos) return base::err("HTTP response missing header terminator");
  std::string_view head = bytes.substr(0, end);
  if (auto bad = base::utf8_error_text(head)) return base::err(std::move(*bad));
  std::string_view line = head.substr(0, head.find('\n'));
  // The line ends at the first LF, with or without a CR before it; a head of one line has no LF
  // and is taken whole.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && base::is_ascii_whitespace(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !base::is_ascii_whitespace(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  if (words.size() < 2) return base::err("HTTP response missing status");
  std::string_view code = words[1];
  if (!code.empty() && code[0] == '+') code.remove_prefix(1);
  auto value = base::parse_u64(code);
  // The range is tested before the cast: 65736 would otherwise wrap to 200 and pass for a success.
  if (!value || *value > std::numeric_limits<std::uint16_t>::max()) return base::err("HTTP response missing status");
  return RawHttpResponse{static_cast<std::uint16_t>(*value), std::string(bytes.substr(end + 4))};
}

std::string status_text(long status) {
  static const std::pair<long, const char*> kReasons[] = {
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"}, {301, "Moved Permanently"},
      {302, "Found"}, {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {413, "Payload Too Large"}, {415, "Unsupported Media Type"}, {418, "I'm a teapot"},
      {422, "Unprocessable Entity"}, {429, "Too Many Requests"}, {500, "Internal Server Error"},
      {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return fmt::format("{} {}", status, reason);
  }
  return fmt::format("{} <unknown status code>", status);
}

LoginAnswer read_login_answer(std::string_view body) {
  LoginAnswer answer;
  // The strict reader refuses a key given twice and anything but white space after the value.
  auto parsed = base::parse_json_strict(body);
  // Still the default answer, with valid false, so sign_in_answer() reports it as undecodable and
  // credential_answer() as invalid.
  if (!parsed || !parsed->is_object()) return answer;
  const base::Json& o = *parsed;
  answer.valid = true;
  answer.login_required = true_member(o, "login_required");
  answer.login_mode = string_member(o, "login_mode");
  answer.access_token = string_member(o, "access_token");
  answer.refresh_token = string_member(o, "refresh_token");
  answer.signed_out = true_member(o, "signed_out");
  return answer;
}

base::Result<DesktopAuthResponse> sign_in_answer(const LoginAnswer& answer) {
  if (!answer.valid) return base::err(std::string(kUndecodableLoginAnswer));
  if (answer.multi_user_login()) return DesktopAuthResponse(LoginRequired{});
  // One token without the other is not a sign-in: such an answer counts as signed out if it says
  // so, and as undecodable if not.
  if (answer.access_token && answer.refresh_token) {
    return DesktopAuthResponse(Tokens{*answer.access_token, *answer.refresh_token});
  }
  if (answer.signed_out) return DesktopAuthResponse(SignedOut{});
  return base::err(std::string(kUndecodableLoginAnswer));
}

DesktopLoginOutcome credential_answer(const LoginAnswer& answer, std::string_view secret) {
  // The order is the reverse of sign_in_answer(): with a token and a multi-user login in the same
  // answer, that function asks for a login and this one takes the token.
  if (answer.valid && answer.access_token) return TokenOutcome{*answer.access_token};
  if (answer.valid && answer.multi_user_login()) return MultiLoginOutcome{std::string(secret)};
  return InvalidOutcome{std::string(kTokenResponseInvalid)};
}

std::string login_response_error(std::string_view reason) {
  return fmt::format("desktop login response invalid: {}", reason);
}

}  // namespace rorer_edazuri::backend_client
