// Whatever a backend's port sends back goes through every reader of the backend client: the raw
// answer is split into status and body, and the body is read as a desktop-login answer in both
// readings. None may crash; the raw reader must split at the first terminator; the two login
// readings must agree where they overlap; and a credential taken from an answer either becomes
// one header line or is refused.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/backend/backend_answers.h"
#include "app/backend/backend_client.h"
#include "base/text.h"

using namespace rorer_edazuri;
using namespace rorer_edazuri::backend_client;

namespace {

void read_login(std::string_view body) {
  LoginAnswer answer = read_login_answer(body);
  auto sign_in = sign_in_answer(answer);
  auto outcome = credential_answer(answer, "secret");
  if (sign_in) {
    if (auto* tokens = std::get_if<Tokens>(&*sign_in)) {
      auto* token = std::get_if<TokenOutcome>(&outcome);
      if (token == nullptr || token->access_token != tokens->access_token) std::abort();
    }
    // A multi-user answer always gives the stop path a credential: the token, or the secret.
    if (std::holds_alternative<LoginRequired>(*sign_in) && std::holds_alternative<InvalidOutcome>(outcome)) std::abort();
  } else if (sign_in.error() != kUndecodableLoginAnswer) {
    std::abort();  // the error never quotes what was read
  }
  if (auto* multi = std::get_if<MultiLoginOutcome>(&outcome); multi && multi->secret != "secret") std::abort();
  auto credential = credential_from_login(body, "secret");
  if (credential) {
    auto line = credential_header(*credential);
    if (line && line->find_first_of("\r\n") != std::string::npos) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto answer = parse_raw_http_response(bytes);
  if (answer) {
    std::size_t end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos || answer->body != bytes.substr(end + 4)) std::abort();
    read_login(answer->body);
  }
  read_login(bytes);
  // The decoder's verdict agrees with the plain UTF-8 check.
  if (base::utf8_error_text(bytes).has_value() == base::is_valid_utf8(bytes)) std::abort();
  return 0;
}
