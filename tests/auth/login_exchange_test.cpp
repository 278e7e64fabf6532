/*
 * Sends single login exchanges to a loopback server with a chosen answer and checks how the result
 * is classified, what goes over the wire and how the final answer is encoded. exchange_with starts
 * the server, goes through the short exchange_desktop_secret below and returns the result once the
 * server is done. The encoding test at the end needs no connection.
 */
#include <gtest/gtest.h>

#include "app/backend/desktop_auth.h"
#include "app/backend/desktop_login.h"
#include "platform/process.h"
#include "base/json.h"
#include "support/loopback_server.h"
#include "support/studio_standin.h"

namespace rorer_edazuri::desktop_auth {
namespace {

using testkit::LoopbackServer;

// The test process holds the listening sockets, so it is the recorded backend here.
DesktopLoginResult exchange_desktop_secret(std::uint16_t port, std::string_view secret) {
  // The qualified name is needed: inside this unnamed namespace the plain name finds only the
  // wrapper itself, which takes two arguments.
  return desktop_auth::exchange_desktop_secret(port, secret, backend_client::Recipient{platform::current_process_id()},
                                               std::chrono::seconds(5));
}

DesktopLoginResult exchange_with(int status, const std::string& reason, const std::string& body) {
  LoopbackServer server([&](const testkit::SeenRequest&) { return LoopbackServer::answer(status, reason, body); });
  return exchange_desktop_secret(server.port(), "s3cret");
}

TEST(DesktopLogin, ClassifiesEveryAnswer) {
  struct Case {
    int status;
    std::string body;
    std::string expect;  // "tokens", "login", "signed_out", "rejected", "too_old", "status", "other"
  };
  const std::string tokens = R"({"access_token":"a","refresh_token":"r"})";
  // The status is judged before the body, so a 401 or a 500 with valid tokens still fails. Within
  // a success, login_required set to true wins over tokens that are also present, while false lets
  // them count. A newline after the JSON is accepted, but any other trailing text, a repeated
  // member or "Multi" with a capital letter makes the answer undecodable.
  const Case cases[] = {
      {401, tokens, "rejected"},
      {401, "not json", "rejected"},
      {404, "", "too_old"},
      {500, tokens, "status"},
      {403, "", "status"},
      {200, tokens, "tokens"},
      {201, tokens, "tokens"},
      {204, "", "other"},
      {200, tokens + "\n", "tokens"},
      {200, tokens + "x", "other"},
      {200, R"({"login_required":true,"login_mode":"multi","access_token":"a","refresh_token":"r"})", "login"},
      {200, R"({"login_required":false,"login_mode":"multi","access_token":"a","refresh_token":"r"})", "tokens"},
      {200, R"({"login_required":true,"login_mode":"Multi"})", "other"},
      {200, R"({"signed_out":false})", "other"},
      {200, R"({"signed_out":true,"note":"bye"})", "signed_out"},
      {200, R"({"access_token":"a"})", "other"},
      {200, R"({"access_token":"a","access_token":"b","refresh_token":"r"})", "other"},
      {200, "{}", "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    DesktopLoginResult result = exchange_with(c.status, "Status", c.body);
    std::string got;
    if (auto* a = std::get_if<Answered>(&result)) {
      got = std::holds_alternative<Tokens>(a->response)          ? "tokens"
            : std::holds_alternative<LoginRequired>(a->response) ? "login"
                                                                 : "signed_out";
    } else if (std::holds_alternative<Rejected>(result)) {
      got = "rejected";
    } else {
      const Failed& f = std::get<Failed>(result);
      if (f.kind == DesktopLoginFailureKind::HttpStatus) {
        // An unexpected message is passed on as it is, so a failing case shows the text and not
        // just a wrong label.
        got = f.message == kTooOldBackend ? "too_old" : (f.message == "Desktop auth failed" ? "status" : f.message);
      } else if (f.kind == DesktopLoginFailureKind::Other) {
        // Here a cause follows the colon. A refused status has the bare text without one, which is
        // how the two are told apart.
        EXPECT_EQ(f.message.rfind("Desktop auth failed: ", 0), 0u) << f.message;
        got = "other";
      }
    }
    EXPECT_EQ(got, c.expect);
  }
}

TEST(DesktopLogin, SendsTheEscapedSecretAsTheOnlyMemberWithItsContentType) {
  std::string seen_body, seen_head;
  LoopbackServer server([&](const testkit::SeenRequest& r) {
    seen_body = r.body;
    seen_head = r.head;
    return LoopbackServer::answer(401, "Unauthorized", "");
  });
  const std::string secret = "q\"b\\n\nü\x01";
  EXPECT_TRUE(std::holds_alternative<Rejected>(exchange_desktop_secret(server.port(), secret)));
  EXPECT_EQ(seen_body, "{\"secret\":\"q\\\"b\\\\n\\nü\\u0001\"}");
  // Decoding the body has to give back the exact secret, which guards against an expected text
  // above that is itself wrong.
  EXPECT_EQ(base::parse_json_strict(seen_body)->at("secret").get<std::string>(), secret);
  EXPECT_NE(seen_head.find("POST /api/auth/desktop-login HTTP/1.1"), std::string::npos);
  EXPECT_NE(seen_head.find("Content-Type: application/json"), std::string::npos);
  // The secret travels in the body of a login, so no credential header may go with it.
  EXPECT_EQ(seen_head.find("Authorization"), std::string::npos);
  EXPECT_EQ(backend_client::login_request_body(""), R"({"secret":""})");
}

TEST(DesktopLogin, NothingListeningIsUnreachable) {
  auto result = exchange_desktop_secret(testkit::free_loopback_port(), "s");
  ASSERT_TRUE(std::holds_alternative<Failed>(result));
  EXPECT_EQ(std::get<Failed>(result).kind, DesktopLoginFailureKind::Unreachable);
  EXPECT_EQ(std::get<Failed>(result).message.rfind("Desktop auth failed: ", 0), 0u);
}

TEST(DesktopLogin, AnUndecodableAnswerNeverQuotesItsTokens) {
  // The object is valid up to its closing brace and the text after it spoils the answer. The
  // parser has thus seen both tokens by the time it fails, and its message must contain none of
  // the three marked parts.
  auto result = exchange_with(200, "OK", R"({"access_token":"tok-LEAK","refresh_token":"ref-LEAK"} trailing-LEAK)");
  ASSERT_TRUE(std::holds_alternative<Failed>(result));
  EXPECT_EQ(std::get<Failed>(result).message.find("LEAK"), std::string::npos) << std::get<Failed>(result).message;
}

TEST(DesktopLogin, CommandAnswersKeepTheirFixedForm) {
  EXPECT_EQ(encode_auth_response(LoginRequired{}), R"({"login_required":true,"login_mode":"multi"})");
  // The quote inside the token must come out escaped, or it would end the string early.
  EXPECT_EQ(encode_auth_response(Tokens{"a\"1", "r"}), R"({"access_token":"a\"1","refresh_token":"r"})");
  EXPECT_EQ(encode_auth_response(SignedOut{}), R"({"signed_out":true})");
}

}  // namespace
}  // namespace rorer_edazuri::desktop_auth
