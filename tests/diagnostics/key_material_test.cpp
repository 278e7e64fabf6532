// Private key material, whole or cut: every form a program prints, bare and as log lines, cut
// at any line; one text at a time and line by line as a child's output is stored; and what must
// not be taken for a key.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "app/diagnostics/redaction.h"
#include "diagnostics/key_fixtures.h"

namespace rorer_edazuri::diagnostics::redaction {
namespace {

const Context kContext{std::nullopt, "/home/user1/.vozev-ai/studio", std::string("/home/user1")};

// The prefixes a key's lines carry where they are stored or shown.
const std::vector<std::string> kPrefixes = {"", "12:00:01.123 [INFO] [backend] ", "[1765000000000][stdout] ",
                                            "12:00:01.123 [WARN] [install][stderr] ", "  "};

std::string joined(const std::vector<std::string>& lines, std::size_t from, std::size_t to, const std::string& prefix) {
  std::string text;
  for (std::size_t i = from; i < to; ++i) text += prefix + lines[i] + "\n";
  return text;
}

std::string redacted(const std::string& text) {
  std::uint64_t count = 0;
  return redact_with(text, kContext, count);
}

TEST(KeyMaterial, EveryFormWholeBecomesOnePlaceholderAndTheLinesAroundItStay) {
  for (const auto& form : testkit::key_forms(41)) {
    const testkit::KeyWindows windows(form.body, 12);
    for (const auto& prefix : kPrefixes) {
      SCOPED_TRACE(form.name + " with prefix '" + prefix + "'");
      const std::string text = prefix + "before the key\n" + joined(form.lines, 0, form.lines.size(), prefix) +
                               prefix + "after the key port=8888\n";
      std::uint64_t count = 0;
      const std::string out = redact_with(text, kContext, count);
      EXPECT_EQ(windows.found_in(out), "") << out;
      EXPECT_EQ(count, 1u) << out;
      EXPECT_EQ(out, prefix + "before the key\n" + prefix + "<redacted private key>\n" + prefix +
                         "after the key port=8888\n");
      std::uint64_t again = 0;
      EXPECT_EQ(redact_with(out, kContext, again), out);
      EXPECT_EQ(again, 0u);
    }
  }
}

// A cut keeps the lines from any line on (a tail read from inside the key) or up to any line (a
// log rotated inside the key): no body line may be left, whatever the lines carry in front.
TEST(KeyMaterial, ACutAtAnyLineLeavesNoPieceOfTheBody) {
  for (const auto& form : testkit::key_forms(7)) {
    const testkit::KeyWindows windows(form.body, 12);
    for (const auto& prefix : kPrefixes) {
      for (std::size_t cut = 0; cut <= form.lines.size(); ++cut) {
        SCOPED_TRACE(form.name + " cut at line " + std::to_string(cut) + " with prefix '" + prefix + "'");
        // The lines around what is left of the key stay whole.
        const std::string before = prefix + "a line before\n";
        const std::string after = prefix + "a line after\n";
        const std::string head = before + joined(form.lines, 0, cut, prefix) + after;
        const std::string tail = before + joined(form.lines, cut, form.lines.size(), prefix) + after;
        for (const std::string& text : {head, tail}) {
          const std::string out = redacted(text);
          EXPECT_EQ(windows.found_in(out), "") << out;
          EXPECT_TRUE(out.starts_with(before) && out.ends_with(after)) << out;
        }
      }
    }
  }
}

TEST(KeyMaterial, OneLineForms) {
  std::mt19937 random(3);
  const std::string line1 = testkit::random_base64(random, 64);
  const std::string line2 = testkit::random_base64(random, 30) + "=";
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      // JSON with escaped line breaks, whole and cut short.
      {R"({"key": "-----BEGIN PRIVATE KEY-----\n)" + line1 + "\\n" + line2 + R"(\n-----END PRIVATE KEY-----\n", "n": 1})",
       R"({"key": "<redacted private key>\n", "n": 1})"},
      {R"({"key": "-----BEGIN EC PRIVATE KEY-----\n)" + line1 + "\\n" + line2.substr(0, 9),
       R"({"key": "<redacted private key>)"},
      {R"(ppk: "Private-Lines: 1\r\n)" + line1 + R"(\r\nPrivate-MAC: 00ff")", R"(ppk: "<redacted private key>")"},
  };
  for (const auto& c : cases) {
    std::uint64_t count = 0;
    EXPECT_EQ(redact_with(c.in, kContext, count), c.out) << c.in;
    EXPECT_EQ(count, 1u) << c.in;
  }
}

// A run of base64 lines is a key body by itself, but not a certificate's or a public key's body,
// and not a column of hexadecimal digests or of short words.
TEST(KeyMaterial, RunsOfBodyLinesUnlessFramedAsSomethingElse) {
  std::mt19937 random(11);
  const auto body = testkit::key_body(random, 3, 64, 20);
  const testkit::KeyWindows windows(body, 12);
  std::string run;
  for (const auto& line : body) run += "[1765000000000][stdout] " + line + "\n";
  EXPECT_EQ(windows.found_in(redacted("header\n" + run + "footer\n")), "");

  for (const std::string& text : {"-----BEGIN CERTIFICATE-----\n" + run + "-----END CERTIFICATE-----\n",
                                  "-----BEGIN PUBLIC KEY-----\n" + run, run + "-----END CERTIFICATE-----\n",
                                  std::string("0123456789abcdef0123456789abcdef0123456789abcdef\n"
                                              "fedcba9876543210fedcba9876543210fedcba9876543210\n"),
                                  std::string("ok\nready\nstarted\n")}) {
    EXPECT_EQ(redacted(text), text);
  }
}

// A child's output stored one line at a time: inside a block every line goes, the block ends at
// its END line or at the first line that is not key material, and each stream remembers its own.
TEST(KeyMaterial, StoredLinesRememberABlockAcrossLines) {
  for (const auto& form : testkit::key_forms(5)) {
    SCOPED_TRACE(form.name);
    const testkit::KeyWindows windows(form.body, 12);
    StoredLines out(StoredLines::Scope::credentials);
    StoredLines err(StoredLines::Scope::credentials);
    std::vector<std::string> stored;
    stored.push_back(out.redact("starting", kContext));
    for (const auto& line : form.lines) {
      stored.push_back(out.redact(line, kContext));
      // The other stream's lines between the key's lines are its own.
      stored.push_back(err.redact("progress 10% api_key=abcdef12345", kContext));
    }
    stored.push_back(out.redact("ready on /home/user1/x", kContext));
    for (std::size_t i = 0; i < stored.size(); ++i) EXPECT_EQ(windows.found_in(stored[i]), "") << stored[i];
    EXPECT_EQ(stored.front(), "starting");
    EXPECT_EQ(stored.back(), "ready on /home/user1/x") << "paths stay in the backend's own lines";
    EXPECT_EQ(stored[2], "progress 10% api_key=<redacted>");
    EXPECT_EQ(stored[1].find("<redacted private key>"), 0u) << stored[1];
  }

  // A BEGIN line with no key after it ends its block at the next ordinary line.
  StoredLines lines;
  EXPECT_EQ(lines.redact("-----BEGIN PRIVATE KEY-----", kContext), "<redacted private key>");
  EXPECT_EQ(lines.redact("Server ready", kContext), "Server ready");
  EXPECT_EQ(lines.redact("/home/user1/.vozev-ai/studio/logs", kContext), "<studio_home>/logs");
}

}  // namespace
}  // namespace rorer_edazuri::diagnostics::redaction
