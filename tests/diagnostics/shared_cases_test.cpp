// The redaction cases the window's own report runs too (redaction_cases.json): the shell must give
// the text the file names for every input, with the file's context, and make the fingerprints the
// window is given of the context's secrets.

#include <gtest/gtest.h>

#include <string>

#include "app/diagnostics/redaction.h"
#include "app/diagnostics/window_redaction.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"

namespace rorer_edazuri::diagnostics::redaction {
namespace {

base::Json shared_cases() {
  auto text = base::read_file(BRIX_REDACTION_CASES);
  EXPECT_TRUE(text) << text.error();
  auto document = base::parse_json(text ? *text : "{}");
  EXPECT_TRUE(document) << document.error();
  return document ? *document : base::Json::object();
}

std::optional<std::string> optional_text(const base::Json& value) {
  return value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt;
}

Context context_of(const base::Json& context) {
  Context out{optional_text(context["customStudioHome"]), context["studioHome"].get<std::string>(),
              optional_text(context["profile"]), optional_text(context["accountHome"]), {}};
  for (const auto& secret : context["secrets"]) out.secrets.push_back(secret["secret"].get<std::string>());
  return out;
}

TEST(SharedRedactionCases, TheShellGivesEveryTextTheFileNames) {
  const base::Json cases = shared_cases();
  ASSERT_TRUE(cases.contains("groups"));
  const Context context = context_of(cases["context"]);
  for (const auto& group : cases["groups"]) {
    SCOPED_TRACE(group["name"].get<std::string>());
    for (const auto& c : group["cases"]) {
      const std::string in = c[0].get<std::string>();
      std::uint64_t count = 0;
      const std::string once = redact_with(in, context, count);
      EXPECT_EQ(once, c[1].get<std::string>()) << in;
      std::uint64_t again = 0;
      EXPECT_EQ(redact_with(once, context, again), once) << "a second pass keeps the text: " << in;
    }
  }
}

TEST(SharedRedactionCases, TheWindowIsGivenTheFingerprintsTheFileNames) {
  const base::Json cases = shared_cases();
  for (const auto& secret : cases["context"]["secrets"]) {
    auto salt = base::base64_decode(secret["salt"].get<std::string>());
    ASSERT_TRUE(salt);
    const auto fingerprint = fingerprint_secret(secret["secret"].get<std::string>(), std::string(salt->begin(), salt->end()));
    ASSERT_TRUE(fingerprint);
    EXPECT_EQ(fingerprint->digest, secret["digest"].get<std::string>());
    EXPECT_EQ(fingerprint->salt, secret["salt"].get<std::string>());
  }
  // What the command answers: the folders as they are, a salt of its own for every secret long
  // enough, never a secret itself.
  const Context context = context_of(cases["context"]);
  Context with_short = context;
  with_short.secrets.push_back("short-but-8");
  const base::Json answer = window_redaction_context(with_short);
  EXPECT_EQ(answer["studioHome"], context.studio_dir);
  EXPECT_EQ(answer["profile"], *context.profile);
  EXPECT_TRUE(answer["customStudioHome"].is_null());
  ASSERT_EQ(answer["secrets"].size(), context.secrets.size());
  const std::string dumped = base::dump_json(answer);
  for (const auto& secret : with_short.secrets) EXPECT_EQ(dumped.find(secret), std::string::npos) << secret;
  EXPECT_NE(answer["secrets"][0]["salt"], answer["secrets"][1]["salt"]);
  EXPECT_EQ(answer["secrets"][0]["length"], context.secrets[0].size());
  EXPECT_EQ(answer["secrets"][0]["characters"], "token");
  EXPECT_EQ(answer["secrets"][1]["characters"], "visible");
}

}  // namespace
}  // namespace rorer_edazuri::diagnostics::redaction
