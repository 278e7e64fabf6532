#pragma once
// The readers of what the studio backend answers, one per answer: the raw HTTP answer of a
// loopback exchange, and the desktop-login answer. (The health document has its readers in
// backend_health.h.) Readers never fail loudly and never quote what they read: a login answer
// carries tokens.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"

namespace rorer_edazuri::backend_client {

// ---- the raw HTTP answer ----

struct RawHttpResponse {
  std::uint16_t status = 0;
  std::string body;
};

// Splits a whole answer at the first CR LF CR LF: the status is the status line's second word
// (an optional "+", at most 65535), the body every byte after the terminator. Nothing else of
// the head is read: neither the protocol word, nor the reason phrase, nor any header.
base::Result<RawHttpResponse> parse_raw_http_response(std::string_view bytes);
// "404 Not Found", "500 Internal Server Error", "599 <unknown status code>".
std::string status_text(long status);

// ---- the desktop-login answer ----

// What a 2xx login answer says, read once. A member counts only with the right JSON type;
// `valid` is false for anything but one JSON object with no key given twice and nothing but
// white space after it.
struct LoginAnswer {
  bool valid = false;
  bool login_required = false;  // the member is the boolean true
  std::optional<std::string> login_mode;
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  bool signed_out = false;  // the member is the boolean true

  bool multi_user_login() const { return login_required && login_mode == std::optional<std::string>("multi"); }
};

LoginAnswer read_login_answer(std::string_view body);

// What the front end is told: tokens, "a user must log in", or "the user signed the desktop out".
enum class LoginMode { multi };
struct LoginRequired {
  LoginMode login_mode = LoginMode::multi;
};
struct Tokens {
  std::string access_token;
  std::string refresh_token;
};
struct SignedOut {};
using DesktopAuthResponse = std::variant<LoginRequired, Tokens, SignedOut>;

// The error text of an answer that is none of the three; it never quotes the answer.
inline constexpr std::string_view kUndecodableLoginAnswer =
    "error decoding response body: the answer is not a desktop sign-in answer";

// The sign-in's reading: the first of login required, tokens (both of them) and signed out.
// "Login required" comes first because the front end must then show the user's login, even
// when the backend also handed out tokens.
base::Result<DesktopAuthResponse> sign_in_answer(const LoginAnswer& answer);

// The credential the stop path and the owned-backend check use for their next request. These
// two only need a way to act as the desktop application, so a token wins whenever the backend
// issued one (the refresh token is not needed); without one, a multi-user backend takes the
// desktop secret itself in a header.
struct TokenOutcome {
  std::string access_token;
};
struct MultiLoginOutcome {
  std::string secret;
};
struct InvalidOutcome {
  std::string reason;
};
using DesktopLoginOutcome = std::variant<TokenOutcome, MultiLoginOutcome, InvalidOutcome>;

inline constexpr std::string_view kTokenResponseInvalid = "desktop_auth_token_response_invalid";

DesktopLoginOutcome credential_answer(const LoginAnswer& answer, std::string_view secret);
// "desktop login response invalid: <reason>".
std::string login_response_error(std::string_view reason);

}  // namespace rorer_edazuri::backend_client
