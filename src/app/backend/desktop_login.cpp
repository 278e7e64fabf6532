#include "app/backend/desktop_login.h"

#include <fmt/format.h>

#include "app/backend/desktop_auth.h"

namespace rorer_edazuri::desktop_auth {

namespace {

constexpr std::string_view kFailedPrefix = "Desktop auth failed: ";

// The answer carries tokens, so the JSON reader's own message (which quotes what it last read) is
// never passed on: it could hold part of a token.
constexpr std::string_view kUndecodable = "error decoding response body: the answer is not a desktop sign-in answer";

bool is_true(const base::Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

const std::string* string_member(const base::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

base::Result<DesktopAuthResponse> decode_auth_response(std::string_view body) {
  // The strict reader refuses a member given twice and anything but white space after the value.
  auto parsed = base::parse_json_strict(body);
  if (!parsed || !parsed->is_object()) return base::err(std::string(kUndecodable));
  const base::Json& o = *parsed;
  if (is_true(o, "login_required")) {
    const std::string* mode = string_member(o, "login_mode");
    if (mode != nullptr && *mode == "multi") return DesktopAuthResponse(LoginRequired{});
  }
  const std::string* access = string_member(o, "access_token");
  const std::string* refresh = string_member(o, "refresh_token");
  if (access != nullptr && refresh != nullptr) return DesktopAuthResponse(Tokens{*access, *refresh});
  if (is_true(o, "signed_out")) return DesktopAuthResponse(SignedOut{});
  return base::err(std::string(kUndecodable));
}

DesktopLoginResult exchange_desktop_secret(const base::HttpClient& client, std::uint16_t port,
                                           std::string_view secret) {
  base::HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("http://127.0.0.1:{}/api/auth/{}", port, "desktop-login");
  request.headers = {{"Content-Type", "application/json"}};
  request.body = login_request_body(secret);
  base::HttpFailure failure = base::HttpFailure::none;
  auto answer = client.send(request, &failure);
  if (!answer) {
    bool unreachable = failure == base::HttpFailure::connect || failure == base::HttpFailure::timeout;
    return Failed{unreachable ? DesktopLoginFailureKind::Unreachable : DesktopLoginFailureKind::Other,
                  std::string(kFailedPrefix) + answer.error()};
  }
  long status = answer->status;
  if (status == 401) return Rejected{};
  // A backend without the endpoint predates desktop sign-in.
  if (status == 404) return Failed{DesktopLoginFailureKind::HttpStatus, std::string(kTooOldBackend)};
  if (status < 200 || status > 299) return Failed{DesktopLoginFailureKind::HttpStatus, "Desktop auth failed"};
  auto decoded = decode_auth_response(answer->body);
  if (!decoded) return Failed{DesktopLoginFailureKind::Other, std::string(kFailedPrefix) + decoded.error()};
  return Answered{std::move(*decoded)};
}

void write_true_field(std::string& out, std::string_view name, bool first) {
  if (!first) out += ',';
  out += base::dump_json(base::Json(std::string(name)));
  out += ":true";
}

std::string encode_auth_response(const DesktopAuthResponse& response) {
  std::string out = "{";
  if (std::holds_alternative<LoginRequired>(response)) {
    write_true_field(out, "login_required", true);
    out += ",\"login_mode\":\"multi\"";
  } else if (const auto* tokens = std::get_if<Tokens>(&response)) {
    out += "\"access_token\":" + base::dump_json(base::Json(tokens->access_token));
    out += ",\"refresh_token\":" + base::dump_json(base::Json(tokens->refresh_token));
  } else {
    write_true_field(out, "signed_out", true);
  }
  out += '}';
  return out;
}

}  // namespace rorer_edazuri::desktop_auth
