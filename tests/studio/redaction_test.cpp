// Redaction of texts kept from the installer and the update.

#include <gtest/gtest.h>

#include "app/diagnostics/redaction.h"

namespace rorer_edazuri::diagnostics::redaction {
namespace {

TEST(Redaction, ReplacesSecretsAndFoldersAndLeavesOrdinaryTextAlone) {
  Folders folders{std::nullopt, "/home/user1/.vozev-ai/studio", std::string("/home/user1")};
  struct Case {
    std::string in;
    std::string out;
    std::uint64_t count;
  };
  const std::vector<Case> cases = {
      {"nothing to see here: 42 files", "nothing to see here: 42 files", 0},
      {"\x1b[1mbold\x1b[0m \x1b[32mgreen\x1b[0m", "bold green", 1},
      {"Authorization: Bearer abcdef123456", "Authorization: Bearer <redacted>", 1},
      {"Authorization: Basic", "Authorization: Basic", 0},
      {R"({"access_token": "a.1b2c3d4e"})", R"({"access_token": "<redacted>"})", 1},
      {"api_key: 12345678", "api_key: 12345678", 0},
      {"client_secret=123456", "client_secret=<redacted>", 1},
      {"password=abc", "password=<redacted>", 1},
      {"token: required and max_tokens: 1000", "token: required and max_tokens: 1000", 0},
      {"run --password hunter2 --verbose", "run --password <redacted> --verbose", 1},
      {"run --api-key 12345 --x", "run --api-key 12345 --x", 0},
      {"Cookie: a=1; b=2", "Cookie: <redacted>", 1},
      {"http://u:p@127.0.0.1:8888/x?q=1#frag", "http://<redacted>@127.0.0.1:8888/x?q=<redacted>#<redacted>", 3},
      {"MY_APP_TOKEN = \"abcdefg\"", "MY_APP_TOKEN=<redacted>", 1},
      {"using hf_abcdefghijklmnopqrstu now", "using <redacted token> now", 1},
      {"/home/user1/.vozev-ai/studio/logs and /home/user1/y", "<studio_home>/logs and $HOME/y", 2},
      {"/home/user3/.vozev-ai/studio/x and /Users/user4/file", "<studio_home>/x and $HOME/file", 2},
      {"C:\\Users\\user2\\Documents", "%USERPROFILE%\\Documents", 1},
      {"mail me at someone@example.org", "mail me at <redacted email>", 1},
      {"-----BEGIN RSA PRIVATE KEY-----\nabc\n-----END RSA PRIVATE KEY-----", "<redacted private key>", 1},
  };
  for (const auto& c : cases) {
    std::uint64_t count = 0;
    std::string once = redact_with(c.in, folders, count);
    EXPECT_EQ(once, c.out) << c.in;
    EXPECT_EQ(count, c.count) << c.in;
    std::uint64_t again = 0;
    EXPECT_EQ(redact_with(once, folders, again), once) << "a second pass keeps the text: " << c.in;
  }
}

TEST(Redaction, PlaceholdersAreRecognisedWithOneTrailingDelimiter) {
  for (std::string value : {"<redacted>", "\"<redacted>", "<redacted token>;", "'<redacted private key>'"}) {
    EXPECT_TRUE(is_placeholder_value(value)) << value;
  }
  for (std::string value : {"<redacted>;;", "redacted", "<redacted email>"}) EXPECT_FALSE(is_placeholder_value(value)) << value;
}

}  // namespace
}  // namespace rorer_edazuri::diagnostics::redaction
