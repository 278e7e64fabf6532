#pragma once
// One exchange of the desktop secret at the backend's desktop login, over the shared HTTP client,
// and the three answers a signed-in front end can get: tokens, "a user must log in", or "the user
// signed the desktop out".

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/http_client.h"
#include "base/json.h"
#include "base/result.h"

namespace rorer_edazuri::desktop_auth {

enum class LoginMode { multi };

struct LoginRequired {
  LoginMode login_mode = LoginMode::multi;
};
// Both tokens are handed to the front end and to nothing else.
struct Tokens {
  std::string access_token;
  std::string refresh_token;
};
struct SignedOut {};
using DesktopAuthResponse = std::variant<LoginRequired, Tokens, SignedOut>;

enum class DesktopLoginFailureKind {
  Unreachable,  // could not connect, or the time-out expired
  HttpStatus,   // an answer other than 2xx and 401
  Other,        // every other failure; never retried
};

struct Answered {
  DesktopAuthResponse response;
};
struct Rejected {};
struct Failed {
  DesktopLoginFailureKind kind = DesktopLoginFailureKind::Other;
  std::string message;
};
using DesktopLoginResult = std::variant<Answered, Rejected, Failed>;

inline constexpr std::string_view kTooOldBackend =
    "Running BRIX Bot backend is too old for this desktop app. Update that backend and restart.";

// Reads a 2xx answer of the login: the first of login required, tokens and signed out whose rules
// hold. Nothing but white space may follow the JSON value.
base::Result<DesktopAuthResponse> decode_auth_response(std::string_view body);

// POST /api/auth/desktop-login on 127.0.0.1:<port> with the secret. Never fails: a refused secret
// is Rejected, every other failure is Failed with the text meant for the user.
DesktopLoginResult exchange_desktop_secret(const base::HttpClient& client, std::uint16_t port,
                                           std::string_view secret);

// The command's answer, compact, members in their fixed order.
std::string encode_auth_response(const DesktopAuthResponse& response);
// Appends a member whose value is the literal true, after a comma unless it is the first member.
void write_true_field(std::string& out, std::string_view name, bool first);

}  // namespace rorer_edazuri::desktop_auth
