/*
 * Makes one login exchange and folds whatever comes back into a single result value. A failure of
 * the exchange itself is sorted by its kind. Otherwise the HTTP status decides, and the body is
 * decoded only for a 2xx. The decoded variant can then be written out as an ordered JSON record or
 * as its text.
 */
#include "app/backend/desktop_login.h"

#include <fmt/format.h>

namespace rorer_edazuri::desktop_auth {

namespace {

constexpr std::string_view kFailedPrefix = "Desktop auth failed: ";

}  // namespace

base::Result<DesktopAuthResponse> decode_auth_response(std::string_view body) {
  return backend_client::sign_in_answer(backend_client::read_login_answer(body));
}

DesktopLoginResult exchange_desktop_secret(std::uint16_t port, std::string_view secret,
                                           const backend_client::Recipient& recipient,
                                           std::chrono::nanoseconds timeout) {
  auto result = backend_client::desktop_login(port, secret, recipient, backend_client::ExchangeLimits::within(timeout));
  if (!result.ok()) {
    // Only a refused recipient adds that the secret stayed here. The kind `other` leaves the
    // switch for the shared return below.
    switch (result.kind) {
      case backend_client::FailureKind::unreachable:
        return Failed{DesktopLoginFailureKind::Unreachable, std::string(kFailedPrefix) + result.error};
      case backend_client::FailureKind::refused_recipient:
        return Failed{DesktopLoginFailureKind::Other,
                      fmt::format("{}{}; {}", kFailedPrefix, result.error, kSecretNotSent)};
      case backend_client::FailureKind::other:
        break;
    }
    return Failed{DesktopLoginFailureKind::Other, std::string(kFailedPrefix) + result.error};
  }
  auto status = result.answer->status;
  // 401 and 404 must be tested before the range check, which would otherwise turn a refused secret
  // into a plain HttpStatus failure.
  if (status == 401) return Rejected{};
  // A backend without the endpoint predates desktop sign-in.
  if (status == 404) return Failed{DesktopLoginFailureKind::HttpStatus, std::string(kTooOldBackend)};
  // Redirects fail here too: a 302 is above 299.
  if (status < 200 || status > 299) return Failed{DesktopLoginFailureKind::HttpStatus, "Desktop auth failed"};
  auto decoded = decode_auth_response(result.answer->body);
  // The status was fine but the body was not, hence Other and not HttpStatus.
  if (!decoded) return Failed{DesktopLoginFailureKind::Other, std::string(kFailedPrefix) + decoded.error()};
  return Answered{std::move(*decoded)};
}

base::OrderedJson auth_response_record(const DesktopAuthResponse& response) {
  base::OrderedJson record = base::OrderedJson::object();
  // The last branch takes whatever is neither of the first two, so an alternative added to the
  // variant would be written as signed out until it gets its own branch.
  if (std::holds_alternative<LoginRequired>(response)) {
    record["login_required"] = true;
    record["login_mode"] = "multi";
  } else if (const auto* tokens = std::get_if<Tokens>(&response)) {
    record["access_token"] = tokens->access_token;
    record["refresh_token"] = tokens->refresh_token;
  } else {
    record["signed_out"] = true;
  }
  return record;
}

std::string encode_auth_response(const DesktopAuthResponse& response) {
  return base::dump_json(auth_response_record(response));
}

}  // namespace rorer_edazuri::desktop_auth
