// Redaction of texts that leave the machine (the support report) or are kept on it (installer,
// update and backend lines): the rules' table of cases, tokens of vendor shapes, planted secrets in
// every quoting and context, and hostile texts that must not make a rule give up silently.

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "app/diagnostics/redaction.h"
#include "base/text.h"

namespace rorer_edazuri::diagnostics::redaction {
namespace {

const Context kWindowsFolders{std::nullopt, "C:\\Users\\user1\\.vozev-ai\\studio", std::string("C:\\Users\\user1")};
const Context kUnixFolders{std::nullopt, "/home/user1/.vozev-ai/studio", std::string("/home/user1")};

std::string redact_with(std::string_view text, const Context& folders) {
  std::uint64_t ignored = 0;
  return redaction::redact_with(text, folders, ignored);
}

struct Case {
  std::string in;
  std::string out;
  std::uint64_t count;
  std::uint64_t count_again;  // what a second pass over the output adds
};

void expect_cases(const std::vector<Case>& cases, const Context& folders) {
  for (const auto& c : cases) {
    std::uint64_t count = 0;
    std::string once = redact_with(c.in, folders, count);
    EXPECT_EQ(once, c.out) << c.in;
    EXPECT_EQ(count, c.count) << c.in;
    std::uint64_t again = 0;
    EXPECT_EQ(redact_with(once, folders, again), once) << "a second pass keeps the text: " << c.in;
    EXPECT_EQ(again, c.count_again) << "a second pass counts: " << c.in;
  }
}

TEST(Redaction, RuleTable) {
  expect_cases(
      {
          {"nothing to see here: 42 files", "nothing to see here: 42 files", 0, 0},
          {"\x1b[1mbold\x1b[0m \x1b[32mgreen\x1b[0m", "bold green", 1, 0},
          {"\x1b[31mred\x1b[0m", "red", 1, 0},
          {"Authorization: Bearer abcdef123456", "Authorization: Bearer <redacted>", 1, 0},
          {"Authorization: Basic", "Authorization: Basic", 0, 0},
          {R"({"access_token": "a.1b2c3d4e"})", R"({"access_token": "<redacted>"})", 1, 1},
          {R"({\"access_token\": \"a.1b2c3d4e\"})", R"({\"access_token\": \"<redacted>\"})", 1, 1},
          {"api_key: 12345678", "api_key: 12345678", 0, 0},
          {"client_secret=123456", "client_secret=<redacted>", 1, 0},
          {"password=abc", "password=<redacted>", 1, 0},
          {"token: required and max_tokens: 1000", "token: required and max_tokens: 1000", 0, 0},
          {"run --password hunter2 --verbose", "run --password <redacted> --verbose", 1, 1},
          {"run --api-key 12345 --x", "run --api-key 12345 --x", 0, 0},
          {"starting worker --secret -vYz9sUJ6Jossx72HdX", "starting worker --secret <redacted>", 1, 1},
          {"run --password --verbose", "run --password --verbose", 0, 0},
          {"Cookie: a=1; b=2", "Cookie: <redacted>", 1, 1},
          {"Set-Cookie: \"sid=abc\"", "Set-Cookie: \"<redacted>\"", 1, 1},
          {"http://u:p@127.0.0.1:8888/x?q=1#frag", "http://<redacted>@127.0.0.1:8888/x?q=<redacted>#<redacted>", 3, 3},
          {"MY_APP_TOKEN = \"abcdefg\"", "MY_APP_TOKEN=<redacted>", 1, 0},
          {"\"nativePathLease\": \"abc_DEF-1.xyz_2\"", "\"nativePathLease\": \"<redacted native path lease>\"", 1, 0},
          {"mail me at someone@example.org", "mail me at <redacted email>", 1, 0},
          {"-----BEGIN RSA PRIVATE KEY-----\nabc\n-----END RSA PRIVATE KEY-----", "<redacted private key>", 1, 0},
          {"C:\\Users\\user1\\.vozev-ai\\studio\\logs", "<studio_home>\\logs", 1, 0},
          {"C:/Users/user1/y", "$HOME/y", 1, 0},
          {"c:/users/user1/.vozev-ai/studio/logs", "<studio_home>/logs", 1, 0},
          {"C:\\Users\\user2\\Documents", "%USERPROFILE%\\Documents", 1, 0},
          {"/home/user3/.vozev-ai/studio/x and /Users/user4/file", "<studio_home>/x and $HOME/file", 2, 0},
      },
      kWindowsFolders);
  expect_cases({{"/home/user1/.vozev-ai/studio/logs and /home/user1/y", "<studio_home>/logs and $HOME/y", 2, 0},
                // Another user whose name begins with this one's is another user.
                {"/home/user10/x", "$HOME/x", 1, 0}},
               kUnixFolders);
}

// Common forms beyond the rules above: more keys and flags, short passwords, command-line
// clients, a password alone in a URL, long bearer words and more environment names.
TEST(Redaction, CommonFormsOfCredentials) {
  expect_cases(
      {
          {"run --token abcdefgh123 --x", "run --token <redacted> --x", 1, 1},
          {R"({"passphrase": "correct horse"})", R"({"passphrase": "<redacted>"})", 1, 1},
          {"pwd=s3cr3tpw", "pwd=<redacted>", 1, 0},
          {"pin: 1234", "pin: <redacted>", 1, 0},
          {"serve --pin 0000", "serve --pin <redacted>", 1, 1},
          {"password: abc12", "password: <redacted>", 1, 0},
          {"curl -u alice:s3cret https://example.org/x", "curl -u <redacted> https://example.org/x", 1, 0},
          {"curl -s --user 'alice:s3cret' https://example.org", "curl -s --user '<redacted>' https://example.org", 1, 0},
          {"sent Bearer abcdefghijklmnop", "sent Bearer <redacted>", 1, 0},
          {"mysql -u root -ps3cretpw mydb", "mysql -u root -p<redacted> mydb", 1, 0},
          {"mongosh --host db -p hunter22", "mongosh --host db -p <redacted>", 1, 0},
          {"redis-cli -h cache -a s3cret ping", "redis-cli -h cache -a <redacted> ping", 1, 0},
          {"PGPASSWORD=s3cret psql -h db", "PGPASSWORD=<redacted> psql -h db", 1, 0},
          {"MYSQL_PWD=s3cret mysqldump app", "MYSQL_PWD=<redacted> mysqldump app", 1, 0},
          {"redis://:s3cret@cache:6379/0", "redis://<redacted>@cache:6379/0", 1, 1},
      },
      kUnixFolders);
}

// Lines a support report is made of, and lines that only look like the forms above: the report is
// of no use when they lose their versions, ports, times and paths.
TEST(Redaction, OrdinaryLinesSurvive) {
  const std::string hex_a(40, 'a');
  const std::vector<std::string> lines = {
      "app_version=2026.10.11-brix.2",
      "created_at_ms=1765000000000",
      "12:00:01.123 [INFO] [backend] INFO: Uvicorn-like server ready TAURI_PORT=8888 (http://127.0.0.1:8888)",
      "file=<studio_home>/logs/install-install-1-2-s1.log label=install:install-1-2 source=live-state "
      "size_bytes=1200 mtime_ms=1765000000300 included_bytes=1200 included_lines=12 truncated=false",
      "studio_dir=<studio_home>\nlogs_dir=<studio_home>/logs",
      "managed_bin=$HOME/.brix-bot/studio/venv/bin/vozev",
      "sha256 e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855 vozev-2026.10.11.tar.gz",
      "Successfully installed numpy-2.1.0 torch-2.4.1+cpu",
      "  previous_install: source=live-state-history flow=install attempt_id=install-1-2",
      "password: none and require_password: false",
      "pin_memory=True, spin: 3, pwd=/srv/app, PWD=/srv/app, OLDPWD=/tmp",
      "Bearer tokens expire after 3600 s",
      "GET /api/health 200 in 3 ms",
      "mysql -P 3306 -h db.internal",
      "psql -p 5432 -U app",
      "curl -u alice https://example.org",
      "commit 0123456789abcdef0123456789abcdef01234567\ncommit fedcba9876543210fedcba9876543210fedcba98",
      "[tail truncated to last 204800 bytes]",
      "```text",
      "== Log tails ==",
      "expected a header like -----BEGIN PRIVATE KEY----- in the file",
      "error: -----BEGIN RSA PRIVATE KEY-----\nServer ready\nListening on 127.0.0.1:8888",
      "-----END PRIVATE KEY-----\nafter the marker alone",
  };
  for (const std::string& line : lines) {
    std::uint64_t count = 0;
    EXPECT_EQ(redact_with(line, kUnixFolders, count), line);
    EXPECT_EQ(count, 0u) << line;
  }
}

// The secrets the shell holds go by their value, bare or inside anything; the folders of a home
// outside /home go by the account's entry and $HOME, whole names only.
TEST(Redaction, KnownSecretsAndHomesOutsideHome) {
  Context context{std::nullopt, "/root/.brix-bot/studio", std::string("/root"), std::string("/var/lib/alice"),
                  {"dSk9Qw-Zq3Xw9Kp2Lm8N", "short"}};
  expect_cases(
      {
          {"echo dSk9Qw-Zq3Xw9Kp2Lm8N and id_dSk9Qw-Zq3Xw9Kp2Lm8Nx", "echo <redacted token> and id_<redacted token>x", 2, 0},
          {"a short word stays", "a short word stays", 0, 0},
          {"/root/.brix-bot/studio/logs/x.log, /root/.cache and /var/lib/alice/data.",
           "<studio_home>/logs/x.log, $HOME/.cache and $HOME/data.", 3, 0},
          {"/var/lib/alicebob/x and /chroot/rootfs", "/var/lib/alicebob/x and /chroot/rootfs", 0, 0},
      },
      context);
}

TEST(Redaction, PlaceholdersAreRecognisedWithOneTrailingDelimiter) {
  for (std::string value : {"<redacted>", "\"<redacted>", "<redacted token>;", "'<redacted private key>'"}) {
    EXPECT_TRUE(is_placeholder_value(value)) << value;
  }
  for (std::string value : {"<redacted>;;", "redacted", "<redacted email>"}) EXPECT_FALSE(is_placeholder_value(value)) << value;
}

// Tokens in the shapes services issue, assembled here so that no whole one is ever checked in.
std::vector<std::string> vendor_tokens() {
  const std::string body = "Zq3Xw9Kp2Lm8Nv4Bc7Df";  // 20 letters and digits
  return {
      "hf_" + body,
      "hf_oauth_" + body + "._~",
      "github_pat_" + body + "_" + body,
      "gh" + std::string("p_") + body,
      "gh" + std::string("s_") + body,
      "gs" + std::string("k_") + body,
      "r8" + std::string("_") + body,
      "glp" + std::string("at-") + body,
      "xo" + std::string("xb-") + body,
      "ya" + std::string("29.") + body,
      "AI" + std::string("za") + body + body,
      "AK" + std::string("IA") + "ABCDEFGHIJ234567",
      "s" + std::string("k-") + body + "_-x",
      "ey" + std::string("J") + body + "." + body + ".sig_-1",
  };
}

TEST(Redaction, VendorShapedTokensBecomePlaceholders) {
  for (const auto& token : vendor_tokens()) {
    for (const std::string& line : {"token in prose " + token + " goes", "quoted '" + token + "'", "\\n" + token}) {
      std::uint64_t count = 0;
      std::string out = redact_with(line, kUnixFolders, count);
      EXPECT_EQ(out.find(token), std::string::npos) << out;
      EXPECT_NE(out.find("<redacted token>"), std::string::npos) << out;
      EXPECT_GE(count, 1u);
    }
  }
  // Too short, or not at a word's start: ordinary words that merely begin like a token.
  for (std::string line : {"hf_short", "ghp_abc", "mask-abcdefghijklmnopqrstuvwxyz", "AKIAshort"}) {
    EXPECT_EQ(redact_with(line, kUnixFolders), line);
  }
}

// A secret planted in one quoting and one context.
struct Planted {
  std::string text;
  std::string secret;
};

std::string random_secret(std::mt19937& random) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string secret = "Zx9";
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  for (int i = 0; i < 21; ++i) secret += alphabet[pick(random)];
  return secret;
}

std::vector<std::string> contexts_for(const std::string& s) {
  std::vector<std::string> contexts;
  const std::vector<std::string> keys = {"password", "api_key", "client_secret", "access_token", "x-api-key",
                                         "hf_token",  "secret",  "private_key",   "apikey",       "session-token"};
  const std::vector<std::string> separators = {":", "=", ": ", " = ", "\t:\t", "="};
  // The value's quoting, and how a key is closed in the same style.
  const std::vector<std::pair<std::string, std::string>> quotes = {
      {"", ""}, {"'", "'"}, {"\"", "\""}, {"\\\"", "\\\""}, {"\\\\\\\"", "\\\\\\\""}};
  for (const auto& key : keys) {
    for (const auto& sep : separators) {
      for (const auto& [open, close] : quotes) {
        contexts.push_back(open + key + close + sep + open + s + close);
        contexts.push_back("{" + open + key + close + sep + open + s + close + ", " + open + "n" + close + ": 1}");
      }
    }
    contexts.push_back("cmd --" + key + " " + s + " --verbose");
    contexts.push_back("cmd --" + key + " \"" + s + "\"");
  }
  contexts.push_back("https://user:" + s + "@example.com/path");
  contexts.push_back("https://" + s + "@example.com/path");
  contexts.push_back("GET /api/x?a=1&token=" + s + "&b=2 HTTP/1.1");
  contexts.push_back("https://example.com/cb#access=" + s);
  contexts.push_back("Authorization: Bearer " + s);
  contexts.push_back("Proxy-Authorization: Basic " + s);
  contexts.push_back("authorization=" + s);
  contexts.push_back("{\"headers\": {\"Authorization\": \"Bearer " + s + "\"}}");
  contexts.push_back("{\\\"Authorization\\\": \\\"Token " + s + "\\\"}");
  contexts.push_back("Cookie: session=" + s + "; theme=dark");
  contexts.push_back("set-cookie: '" + s + "'");
  contexts.push_back("curl -H 'Authorization: Bearer " + s + "' http://127.0.0.1:8888/");
  contexts.push_back("MY_SECRET=" + s);
  contexts.push_back("export HF_TOKEN='" + s + "'");
  contexts.push_back("AWS_SECRET_ACCESS_KEY = \"" + s + "\"; next");
  contexts.push_back("env OPENAI_API_KEY=" + s + " python run.py");
  contexts.push_back("\"nativePathLease\":\"" + s + "." + s + "\"");
  contexts.push_back("log line\\npassword=" + s + "\\n");
  return contexts;
}

TEST(Redaction, PlantedSecretsDoNotSurviveInAnyQuotingOrContext) {
  std::mt19937 random(20261216);
  for (int round = 0; round < 3; ++round) {
    const std::string secret = random_secret(random);
    for (const auto& context : contexts_for(secret)) {
      // Alone, after ordinary log text, and after a long quoted value on the line before it.
      for (const std::string& text : {context, "2026-01-01 INFO ready\n" + context + "\nmore",
                                      "api_key=\"" + std::string(1500, 'q') + "\"\n" + context,
                                      "password=\"" + std::string(1500, '\\') + "\"\n" + context}) {
        std::uint64_t count = 0;
        std::string out = redact_with(text, kUnixFolders, count);
        EXPECT_EQ(out.find(secret), std::string::npos) << text.substr(0, 200) << "\n=> " << out.substr(0, 400);
        EXPECT_GE(count, 1u);
      }
    }
  }
}

// Terminal colours, multi-byte text and secrets mixed at random: nothing of the escapes is left,
// the output is UTF-8, and a second pass changes nothing.
TEST(Redaction, GeneratedTextsKeepUtf8AndLoseEveryEscapeAndSettleInOnePass) {
  std::mt19937 random(7);
  const std::vector<std::string> pieces = {
      "plain words", " ", "\n", "\t", "é", "日本語", "😀", "\x1b[0m", "\x1b[1;31m", "\x1b[?25l", "\x1b[2K",
      "password=hunter2", "Authorization: Bearer abcdef123456", "Cookie: a=b; c=d", "x@example.org",
      "http://u:p@h/x?y=1#z", "/home/user9/file", "MY_TOKEN=\"abc\"", "{\"api_key\": \"k.1234567\"}", "42", "'", "\"",
      "\\", "\\n", "=", ":", ";", "&", "?", "#", "--secret s3cr3tvalue"};
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  for (int round = 0; round < 400; ++round) {
    std::string text;
    for (int i = 0; i < 12; ++i) text += pieces[pick(random)];
    std::string once = redact_with(text, kUnixFolders);
    EXPECT_EQ(once.find('\x1b'), std::string::npos) << text;
    EXPECT_TRUE(base::is_valid_utf8(once)) << text;
    EXPECT_EQ(redact_with(once, kUnixFolders), once) << text;
  }
}

// Only the credential rules: folders and e-mail addresses stay, as they do in the phase logs.
TEST(Redaction, CredentialRulesLeaveFoldersAndAddresses) {
  std::uint64_t count = 0;
  std::string out = redact_credentials("/home/user1/x user@example.org Authorization: Bearer abcdef123456", count);
  EXPECT_EQ(out, "/home/user1/x user@example.org Authorization: Bearer <redacted>");
  EXPECT_EQ(count, 1u);
}

// The longest line a phase log keeps is searched whole in every quoting: its value is replaced,
// its key and quotes stay.
TEST(Redaction, TheLongestLogLineIsSearchedWhole) {
  const std::size_t n = 16384;
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"api_key=\"" + std::string(n, 'a') + "\"", "api_key=\"<redacted>\""},
      {"password=\"" + std::string(n, '\\') + "\"", "password=\"<redacted>\""},
      {"{\\\"secret\\\": \\\"" + std::string(n, 'b') + "\\\"}", "{\\\"secret\\\": \\\"<redacted>\\\"}"},
      {"Cookie: " + std::string(n, 'c'), "Cookie: <redacted>"},
  };
  for (const auto& c : cases) {
    std::uint64_t count = 0;
    EXPECT_EQ(redaction::redact_with(c.in, kUnixFolders, count), c.out) << c.out;
    EXPECT_EQ(count, 1u);
  }
}

// A quoted value or header longer than a search may follow: the rest of its line is replaced and
// counted, and the lines around it are redacted as usual.
TEST(Redaction, ALineTooLongToSearchFailsClosed) {
  const std::string secret = "Sx9" + std::string(20, 'k');
  for (const std::string& hostile : {"password=\"" + std::string(2 << 20, '\\'), "api_key=\"" + std::string(2 << 20, 'a'),
                                     "Cookie: " + std::string(2 << 20, 'c')}) {
    std::string text = "before client_secret=" + secret + "\n" + hostile + "\nafter client_secret=" + secret + " end";
    std::uint64_t count = 0;
    std::string out = redact_with(text, kUnixFolders, count);
    EXPECT_EQ(out.find(secret), std::string::npos);
    EXPECT_LT(out.size(), 1000u) << "the hostile line is replaced";
    EXPECT_NE(out.find("\nafter client_secret=<redacted> end"), std::string::npos) << out;
    EXPECT_GE(count, 3u);
  }
}

// Texts of 8 MiB shaped to make the rules work hardest. Each must finish (a rule that reads the
// text again from every position would take hours here) and let nothing after it through.
struct Hostile {
  const char* name;
  std::string head;
  std::string unit;
};

void PrintTo(const Hostile& shape, std::ostream* out) { *out << shape.name; }

class HostileText : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileText, FinishesAndFailsClosed) {
  const Hostile& shape = GetParam();
  std::string text = shape.head;
  while (text.size() < (8u << 20)) text += shape.unit;
  const std::string secret = "Sx9" + std::string(20, 'w');
  text += "\nclient_secret=" + secret + "\n";
  auto started = std::chrono::steady_clock::now();
  std::uint64_t count = 0;
  std::string out = redact_with(text, kUnixFolders, count);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(out.find(secret), std::string::npos);
  // Linear work takes seconds even on a loaded machine; the bound only tells linear from not.
  EXPECT_LT(took, std::chrono::minutes(2));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, HostileText,
    ::testing::Values(Hostile{"backslashes_after_password", "password=\"", "\\"},
                      Hostile{"private_key_without_end", "", "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBg\n"},
                      Hostile{"one_cookie_line", "Cookie: ", "a=b; "}, Hostile{"query_pairs", "", "?a=b&"},
                      Hostile{"bearer_words", "", "Bearer "}, Hostile{"token_run", "", "abcdefghijklmnopqrstuvwxyz0123"},
                      Hostile{"web_token_prefixes", "", "eyJ-"}, Hostile{"address_chain", "", "a@"},
                      Hostile{"address_dots", "", "a.b@c."}, Hostile{"authorization_headers", "", "authorization: "},
                      Hostile{"nested_web_keys", "", "{\"kty\":\"RSA\",\"d\":\"AQAB\",\"oth\":["},
                      Hostile{"escaped_member_names", "", "\\\\\\\"kty\\\\\\\": \\\\\\\"d"},
                      Hostile{"begin_lines_among_other_output", "",
                              "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\nstep 1 of 9 (12%)\n"}),
    [](const ::testing::TestParamInfo<Hostile>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rorer_edazuri::diagnostics::redaction
