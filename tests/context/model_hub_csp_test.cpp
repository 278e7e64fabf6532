// Widening the policy for a model-hub mirror named in the environment or in the record of the
// running backend.

#include <gtest/gtest.h>

#include "app/backend/desktop_backend_owner.h"
#include "app/main/model_hub_csp.h"
#include "support/temp_home.h"

namespace rorer_edazuri {
namespace {

using main::normalize_hub_origin;

// A null expectation means the address is refused. A bare host gets https, and paths and trailing
// slashes are dropped, while a query, fragment, user name or wildcard refuses the address. Plain
// http passes for loopback hosts only. IPv6 is written in its short form: of two equal runs of
// zeros the first is folded, and 7f00:1 after ::ffff: reads as 127.0.0.1. Spaces, commas and
// semicolons are refused because they separate parts of a policy.
TEST(NormalizeHubOrigin, KeepsOnlyUsableOrigins) {
  const std::pair<const char*, const char*> cases[] = {
      {"mirror.test", "https://mirror.test"},
      {"  https://mirror.test/some/path/  ", "https://mirror.test"},
      {"HTTPS://Mirror.Test", "https://Mirror.Test"},
      {"https://mirror.test:443", "https://mirror.test:443"},
      {"https://mirror.test///", "https://mirror.test"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"http://[0:0:0:0:0:0:0:1]:7860", "http://[::1]:7860"},
      {"https://[2001:DB8:0:0:1:0:0:1]", "https://[2001:db8::1:0:0:1]"},
      {"https://[::ffff:7f00:1]:1", "https://[::ffff:127.0.0.1]:1"},
      {"https://[not-v6]", "https://[not-v6]"},
      {"http://app.localhost:3000", "http://app.localhost:3000"},
      {"http://LOCALHOST", "http://LOCALHOST"},
      {"http://mirror.test", nullptr},
      {"http://127.1", nullptr},
      {"http://127.000.0.1", nullptr},
      {"http://[::ffff:127.0.0.1]", nullptr},
      {"ftp://mirror.test", nullptr},
      {"https://user@mirror.test", nullptr},
      {"https://*.mirror.test", nullptr},
      {"https://mirror.test/?q=1", nullptr},
      {"https://mirror.test/#x", nullptr},
      {"https://mirror.test:", nullptr},
      {"https://mirror.test:80a", nullptr},
      {"https://mirror.test:1:2", nullptr},  // one port at most
      {"https://[::1", nullptr},             // an unclosed literal
      {"https://[::1]x", nullptr},
      {"https://mirror .test", nullptr},
      {"https://mirror.test,evil.test", nullptr},
      {"https://mirror.test;script-src *", nullptr},
      {"https://mirr\xc3\xb6r.test", nullptr},
      {"https://mirror.test\x7f", nullptr},
      {"https://", nullptr},
      {"", nullptr},
      {" \t\n", nullptr},
  };
  for (const auto& [address, expected] : cases) {
    const auto got = normalize_hub_origin(address);
    // The branch comes before the string is built, since a std::string must not be made from a
    // null pointer.
    if (expected) {
      EXPECT_EQ(got, std::optional<std::string>(expected)) << address;
    } else {
      EXPECT_EQ(got, std::nullopt) << address;
    }
  }
}

TEST(IsLoopbackAuthority, NamesOnlyThisMachine) {
  const std::pair<const char*, bool> cases[] = {
      {"localhost", true},  {"LocalHost:80", true}, {"a.b.localhost:1", true}, {"127.0.0.1", true},
      {"127.9.8.7:", true}, {"[::1]:7860", true},   {"[::1]", true},           {"localhost.test", false},
      {"128.0.0.1", false}, {"127.1", false},       {"[::2]", false},          {"[::ffff:127.0.0.1]", false},
      {"mylocalhost", false}, {"", false},
  };
  for (const auto& [authority, expected] : cases) EXPECT_EQ(main::is_loopback_authority(authority), expected) << authority;
}

TEST(SplitUrlScheme, LowersOnlyTheScheme) {
  // The split is at the first "://"; a later one stays in the rest, which keeps its case.
  EXPECT_EQ(main::split_url_scheme("HtTp://A/b://c"), (std::pair<std::string, std::string>{"http", "A/b://c"}));
  EXPECT_EQ(main::split_url_scheme("mirror.test"), std::nullopt);
}

TEST(AddCspSources, AppendsToTheFirstMatchingDirectiveOnly) {
  // Two directives have the same name but for case. The first receives the sources, as browsers
  // ignore a repeated directive.
  std::string policy = " default-src 'self' ;CONNECT-SRC  'self'   a ; img-src x;; connect-src b ";
  main::add_csp_sources(policy, "connect-src", {"a", "c", "c"});
  // Existing words are not repeated; the sources are not compared with one another.
  EXPECT_EQ(policy, "default-src 'self'; CONNECT-SRC 'self' a c c; img-src x; connect-src b");

  const std::string untouched = "default-src 'self' ;  img-src  x";
  std::string same = untouched;
  // A directive that is absent is not created, unlike in extend_policy. When nothing is added the
  // text is not joined anew either, so its double spaces survive.
  main::add_csp_sources(same, "connect-src", {"https://m.test"});
  EXPECT_EQ(same, untouched);
  main::add_csp_sources(same, "img-src", {"x"});
  EXPECT_EQ(same, untouched);
}

class WidenCsp : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so that mirrors set on the machine do not reach the
  // comparisons with the compiled policy.
  WidenCsp() {
    env_.unset("HF_ENDPOINT");
    env_.unset("HF_DATASETS_SERVER");
  }
  // Builds a new context per call, so one widening never adds to another. The recorded addresses
  // are passed in here, while the test at the end lets them be read from disk.
  std::string widened(const std::optional<main::RecordedHubAddresses>& recorded = std::nullopt) {
    auto context = context::build_context();
    main::widen_csp_for_model_hub(context, recorded);
    return *context.served_policy();
  }
  static std::string compiled() { return *context::build_context().served_policy(); }
  static std::string directive(const std::string& policy, std::string_view name) {
    // The named directive has to exist: otherwise find gives npos and substr throws.
    const auto at = policy.find(std::string(name) + " ");
    // Stops before the next semicolon. For the last directive find gives npos, and the huge count
    // is cut to the end of the text.
    return policy.substr(at, policy.find(';', at) - at);
  }
  testkit::ScopedEnv env_;
};

TEST_F(WidenCsp, NothingConfiguredLeavesThePolicyByteForByte) { EXPECT_EQ(widened(), compiled()); }

TEST_F(WidenCsp, InvalidOrBlankAddressesChangeNothing) {
  // In turn: plain http to another machine, empty, blank, an address with a query, and bytes that
  // are not UTF-8.
  for (const char* value : {"http://mirror.test", "", "   ", "https://a.test?x", "\xff\xfe"}) {
    env_.set("HF_ENDPOINT", value);
    EXPECT_EQ(widened(), compiled()) << value;
  }
}

TEST_F(WidenCsp, LocalMirrorGoesIntoConnectImageAndMedia) {
  // The loopback wildcard sources already there do not stop the exact origin from being added.
  const std::pair<const char*, const char*> cases[] = {
      {"http://[0:0:0:0:0:0:0:1]:7860", "http://[::1]:7860"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
  };
  for (const auto& [address, origin] : cases) {
    env_.set("HF_ENDPOINT", address);
    const std::string policy = widened();
    for (const char* name : {"connect-src", "img-src", "media-src"}) {
      // The compiled directive plus one word at its end is the whole expected text, so a changed
      // order or a second copy would fail.
      EXPECT_EQ(directive(policy, name), directive(compiled(), name) + " " + origin) << name << ": " << policy;
    }
    EXPECT_EQ(directive(policy, "frame-src"), directive(compiled(), "frame-src"));
  }
}

TEST_F(WidenCsp, HttpsMirrorGoesIntoConnectOnlyAndOnce) {
  env_.set("HF_ENDPOINT", "https://mirror.test/some/path/");
  env_.set("HF_DATASETS_SERVER", "https://mirror.test");
  const std::string policy = widened(main::RecordedHubAddresses{"http://localhost:9000", "mirror.test"});
  EXPECT_EQ(directive(policy, "connect-src"),
            directive(compiled(), "connect-src") + " https://mirror.test http://localhost:9000");
  EXPECT_EQ(directive(policy, "img-src"), directive(compiled(), "img-src") + " http://localhost:9000");
  EXPECT_EQ(directive(policy, "default-src"), directive(compiled(), "default-src"));
}

TEST_F(WidenCsp, ADirectiveMapPolicyIsLeftAlone) {
  env_.set("HF_ENDPOINT", "https://mirror.test");
  auto context = context::build_context();
  // Replaces the policy text by its map form. It is still served as text, but the widening does
  // not touch it even with a valid mirror set.
  context.config.csp = context::DirectiveMap{{"connect-src", "'self'"}};
  main::widen_csp_for_model_hub(context, std::nullopt);
  EXPECT_EQ(context.served_policy(), "connect-src 'self'");
}

// The record of the running backend is read from the studio home in use.
TEST(WidenCspFromRecord, TheRecordAddsItsMirrorsAfterTheEnvironment) {
  testkit::TempHome home;
  home.env().set("HF_ENDPOINT", "mirror.test");
  home.env().unset("HF_DATASETS_SERVER");
  const auto compiled = *context::build_context().served_policy();
  // Each call starts from a new context, so it sees the environment and the record as they are at
  // that moment.
  auto widened = [] {
    auto context = context::build_context();
    main::widen_csp_for_model_hub(context);
    return *context.served_policy();
  };
  const auto path = desktop_backend_owner::metadata_path();
  ASSERT_TRUE(path.has_value());

  // No record: the environment alone.
  EXPECT_NE(widened().find("https://datasets-server.huggingface.co https://mirror.test;"), std::string::npos) << widened();

  desktop_backend_owner::DesktopBackendMetadata record;
  // 64 characters, the length of a SHA-256 digest in hex.
  record.token_sha256 = std::string(64, 'a');
  record.studio_root_id = "root";
  // The same origin as the environment's "mirror.test" once that has been normalized, so it must
  // not appear twice.
  record.hf_endpoint = "https://mirror.test";
  record.hf_datasets_server = "http://127.0.0.1:7861";
  testkit::write_file(*path, desktop_backend_owner::serialize_metadata(record));
  const std::string policy = widened();
  // The space before and the semicolon behind show the order and the end of the directive: the
  // environment's mirror, then the record's local one, and no repeat.
  EXPECT_NE(policy.find(" https://mirror.test http://127.0.0.1:7861;"), std::string::npos) << policy;
  EXPECT_NE(policy.find("img-src 'self' data: blob: https: http://127.0.0.1:7861;"), std::string::npos) << policy;

  // A record that cannot be read contributes nothing and stops nothing.
  testkit::write_file(*path, "{ not json");
  // With the environment empty as well, any source left over could only come from the broken
  // record.
  home.env().unset("HF_ENDPOINT");
  EXPECT_EQ(widened(), compiled);
}

}  // namespace
}  // namespace rorer_edazuri
