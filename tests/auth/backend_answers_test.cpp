#include <gtest/gtest.h>

#include "app/backend/backend_answers.h"

namespace rorer_edazuri::backend_client {
namespace {

// One login answer, read once, as the sign-in reads it (what the front end is told) and as the
// stop path and the owned-backend check read it (which credential the next request carries).
TEST(BackendAnswers, BothReadingsOfOneLoginAnswer) {
  struct Row {
    std::string body;
    std::string sign_in;     // "login", "tokens", "signed_out" or "undecodable"
    std::string credential;  // "token", "secret" or "invalid"
  };
  const Row rows[] = {
      {R"({"access_token":"a","refresh_token":"r"})", "tokens", "token"},
      {R"({"login_required":true,"login_mode":"multi"})", "login", "secret"},
      // A backend that asks for a user login and still hands out tokens: the front end must show
      // the login, while the stop path may act with the token it was given.
      {R"({"login_required":true,"login_mode":"multi","access_token":"a","refresh_token":"r"})", "login", "token"},
      {R"({"login_required":false,"login_mode":"multi","access_token":"a","refresh_token":"r"})", "tokens", "token"},
      {R"({"access_token":"a"})", "undecodable", "token"},
      {R"({"access_token":null,"login_required":true,"login_mode":"multi"})", "login", "secret"},
      {R"({"login_required":true,"login_mode":"Multi"})", "undecodable", "invalid"},
      {R"({"login_required":"true","login_mode":"multi"})", "undecodable", "invalid"},
      {R"({"signed_out":true})", "signed_out", "invalid"},
      {R"({"signed_out":false})", "undecodable", "invalid"},
      {R"({"access_token":"a","access_token":"b","refresh_token":"r"})", "undecodable", "invalid"},
      {R"({"access_token":"a","refresh_token":"r"})" "\n", "tokens", "token"},
      {R"({"access_token":"a","refresh_token":"r"} x)", "undecodable", "invalid"},
      {"[]", "undecodable", "invalid"},
      {"", "undecodable", "invalid"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    LoginAnswer answer = read_login_answer(row.body);
    auto sign_in = sign_in_answer(answer);
    std::string got = !sign_in                                   ? "undecodable"
                      : std::holds_alternative<Tokens>(*sign_in) ? "tokens"
                      : std::holds_alternative<LoginRequired>(*sign_in) ? "login"
                                                                        : "signed_out";
    EXPECT_EQ(got, row.sign_in);
    if (!sign_in) {
      EXPECT_EQ(sign_in.error(), kUndecodableLoginAnswer);
    }
    auto outcome = credential_answer(answer, "the-secret");
    std::string credential = std::holds_alternative<TokenOutcome>(outcome)       ? "token"
                             : std::holds_alternative<MultiLoginOutcome>(outcome) ? "secret"
                                                                                  : "invalid";
    EXPECT_EQ(credential, row.credential);
    if (auto* invalid = std::get_if<InvalidOutcome>(&outcome)) {
      EXPECT_EQ(invalid->reason, kTokenResponseInvalid);
    } else if (auto* multi = std::get_if<MultiLoginOutcome>(&outcome)) {
      EXPECT_EQ(multi->secret, "the-secret");
    }
  }
}

}  // namespace
}  // namespace rorer_edazuri::backend_client
