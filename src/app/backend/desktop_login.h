#pragma once
// One exchange of the desktop secret at the backend's desktop login, through the backend client,
// and the three answers a signed-in front end can get: tokens, "a user must log in", or "the user
// signed the desktop out".

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "app/backend/backend_answers.h"
#include "app/backend/backend_client.h"
#include "base/json.h"
#include "base/result.h"

namespace rorer_edazuri::desktop_auth {

using backend_client::DesktopAuthResponse;
using backend_client::LoginMode;
using backend_client::LoginRequired;
using backend_client::SignedOut;
using backend_client::Tokens;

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
inline constexpr std::string_view kSecretNotSent = "the desktop secret was not sent.";

// Reads a 2xx answer of the login: the first of login required, tokens and signed out whose rules
// hold. Nothing but white space may follow the JSON value.
base::Result<DesktopAuthResponse> decode_auth_response(std::string_view body);

// POST /api/auth/desktop-login on 127.0.0.1:<port> with the secret, bounded by `timeout` as a
// whole, on a connection whose other end is `recipient`. Never fails: a refused secret is
// Rejected, every other failure is Failed with the text meant for the user.
DesktopLoginResult exchange_desktop_secret(std::uint16_t port, std::string_view secret,
                                           const backend_client::Recipient& recipient,
                                           std::chrono::nanoseconds timeout);

// The command's answer: members in their fixed order, the markers always the literal true.
base::OrderedJson auth_response_record(const DesktopAuthResponse& response);
std::string encode_auth_response(const DesktopAuthResponse& response);

}  // namespace rorer_edazuri::desktop_auth
