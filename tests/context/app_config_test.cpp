// The compiled configuration and the context built from it.

#include <gtest/gtest.h>

#include "app/context/context.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/semver.h"
#include "base/text.h"

namespace rorer_edazuri {
namespace {

// The text is compiled into the program, so the test reads it from there and not from a file on
// disk.
TEST(AppConfig, CompiledTextIsThePrettyPrintedConfiguration) {
  const std::string_view text = context::app_config_text();
  auto doc = base::parse_json_strict_ordered(text);
  ASSERT_TRUE(doc.ok()) << doc.error();
  // Two-space indentation and a final line feed: re-printing gives the same bytes.
  EXPECT_EQ(base::dump_json_pretty(*doc) + "\n", text);
  // The parser keeps the keys in the order of the text. With a sorting one, neither this list nor
  // the byte comparison above would hold.
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"productName", "identifier", "build", "app", "plugins", "bundle"}));
}

TEST(AppConfig, HoldsTheIdentityWindowPolicyAndPlugins) {
  // The references below point into this context, so it has to stay alive for the whole test.
  const auto context = context::build_context();
  const auto& config = context.config;
  EXPECT_EQ(config.product_name, "BRIX Bot");
  EXPECT_EQ(config.identifier, "dev.pelmo.vozev");
  EXPECT_TRUE(config.with_global_api);

  ASSERT_EQ(config.windows.size(), 1u);
  const auto& w = config.windows.front();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "BRIX Bot");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.width, 760);
  EXPECT_EQ(w.height, 560);
  EXPECT_TRUE(w.center);
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.resizable);
  EXPECT_TRUE(w.decorations);
  EXPECT_FALSE(w.additional_browser_args.has_value());

  const auto policy = context.served_policy();
  ASSERT_TRUE(policy.has_value());
  // Cuts the policy at each semicolon and keeps the first word of each piece: "img-src 'self'"
  // gives "img-src". The views point into the policy string, which must outlive them.
  const std::vector<std::string_view> names = [&] {
    std::vector<std::string_view> out;
    for (auto piece : base::split(*policy, ';')) out.push_back(base::split(base::trim(piece), ' ').front());
    return out;
  }();
  EXPECT_EQ(names, (std::vector<std::string_view>{"default-src", "connect-src", "img-src", "media-src", "style-src",
                                                  "font-src", "frame-src"}));
  EXPECT_NE(policy->find("connect-src 'self' ipc: http://ipc.localhost http://localhost:* ws://localhost:* "
                         "ws://127.0.0.1:* http://127.0.0.1:* https://"),
            std::string::npos);
  // Without a script-src directive, browsers apply default-src to scripts.
  EXPECT_EQ(policy->find("script-src"), std::string::npos);

  EXPECT_EQ(config.deep_link_schemes, std::vector<std::string>{"vozev"});
  ASSERT_EQ(config.updater.endpoints.size(), 1u);
  // The scheme and the end of the path are fixed here; the host between them can change without
  // touching this test.
  EXPECT_TRUE(config.updater.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(config.updater.endpoints[0].ends_with("/brix/desktop/latest.json"));
  EXPECT_EQ(config.updater.windows_install_mode, "passive");
}

TEST(AppConfig, UpdaterKeyIsAMinisignPublicKeyFile) {
  const auto context = context::build_context();
  const std::string& pubkey = context.config.updater.pubkey;
  // The setting is base64 twice over: the whole key file is encoded, and its second line is base64
  // again. 152 characters are 38 groups of four, so the file has at most 114 bytes.
  EXPECT_EQ(pubkey.size(), 152u);
  auto file = base::base64_decode(pubkey);
  ASSERT_TRUE(file.ok());
  const std::string text(file->begin(), file->end());
  const auto lines = base::split(text, '\n');
  // The split keeps the empty piece after the last line feed, hence three pieces for two lines.
  ASSERT_EQ(lines.size(), 3u);  // two lines, each ending in a line feed
  EXPECT_TRUE(lines[0].starts_with("untrusted comment: "));
  auto key = base::base64_decode(lines[1]);
  ASSERT_TRUE(key.ok());
  ASSERT_EQ(key->size(), 42u);  // algorithm "Ed", 8-byte key id, 32-byte Ed25519 key
  EXPECT_EQ((*key)[0], 'E');
  EXPECT_EQ((*key)[1], 'd');
}

TEST(AppConfig, VersionIsAPrereleaseOfItsRelease) {
  const auto package = context::build_context().package;
  EXPECT_EQ(package.name, "BRIX Bot");
  EXPECT_EQ(package.description, "BRIX Bot Desktop App");
  const auto& v = package.version;
  EXPECT_EQ(std::tie(v.major, v.minor, v.patch), std::make_tuple(2026u, 10u, 11u));
  EXPECT_EQ(v.pre, (std::vector<std::string>{"brix", "2"}));
  EXPECT_TRUE(v.build.empty());
  // A prerelease sorts below its own release but above earlier releases, and brix.2 above brix.1.
  // An update check that compares versions this way would offer the final release to this build.
  EXPECT_LT(v, base::SemVer::parse("2026.10.11").value());
  EXPECT_GT(v, base::SemVer::parse("2026.10.11-brix.1").value());
  EXPECT_GT(v, base::SemVer::parse("2026.10.10").value());
}

TEST(AppConfig, DefaultWindowIconIsDecodedRgba) {
  const auto context = context::build_context();
  ASSERT_TRUE(context.default_window_icon.has_value());
  const auto& icon = *context.default_window_icon;
  EXPECT_EQ(icon.width, context::kLargeIconSize);
  EXPECT_EQ(icon.height, context::kLargeIconSize);
  // Four bytes per pixel, with alpha last. The product is computed in size_t, and the size is
  // asserted before single bytes are read.
  ASSERT_EQ(icon.rgba.size(), std::size_t{icon.width} * icon.height * 4);
  // The corner is transparent (rounded), the middle opaque.
  EXPECT_EQ(icon.rgba[3], 0);
  // Pixels lie row by row, so the middle one starts at (row * width + column) * 4. In a 4 by 4
  // image that is (2 * 4 + 2) * 4 = 40, with its alpha at byte 43.
  const std::size_t middle = (std::size_t{icon.height} / 2 * icon.width + icon.width / 2) * 4;
  EXPECT_EQ(icon.rgba[middle + 3], 255);

  EXPECT_FALSE(context::decode_png_rgba("not a png").ok());
  // Sizes between the embedded ones take the next larger image.
  EXPECT_EQ(context::load_window_icon(40)->width, 48u);
  // Beyond the largest embedded size there is nothing to step up to, so the last and largest image
  // is taken.
  EXPECT_EQ(context::load_window_icon(1000)->width, context::embedded_icon_sizes().back());
}

TEST(AppConfig, MistakesNameTheSetting) {
  struct Case {
    const char* text;
    const char* mentions;
  };
  // Each text has one mistake, and the error must contain the given words. The last one repeats a
  // key, which the strict parser rejects as invalid JSON instead of letting the later value win.
  const Case cases[] = {
      {"[]", "not a JSON object"},
      {"{\"identifier\":\"x\"}", "must name the product"},
      {"{\"productName\":\"p\",\"identifier\":\"x\",\"app\":{\"windows\":[{\"width\":\"wide\"}]}}", "\"width\""},
      {"{\"productName\":\"p\",\"identifier\":\"x\",\"app\":{\"security\":{\"csp\":3}}}", "neither a text nor a map"},
      {"{\"productName\":\"p\",\"identifier\":\"x\",\"plugins\":{\"updater\":{\"pubkey\":1}}}", "\"pubkey\""},
      {"{\"productName\":\"p\",\"identifier\":\"x\",\"productName\":\"q\"}", "not valid JSON"},
  };
  for (const auto& c : cases) {
    auto parsed = context::parse_app_config(c.text);
    // Stops the test if a faulty text is accepted, because the next line reads the error.
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_NE(parsed.error().find(c.mentions), std::string::npos) << parsed.error();
  }
}

TEST(AppConfig, DirectiveMapPolicyKeepsItsOrder) {
  auto parsed = context::parse_app_config(
      R"({"productName":"p","identifier":"x","app":{"security":{"csp":{"img-src":["'self'","data:"],"default-src":"'self'"}}}})");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  // The sources of a list are joined by blanks, a plain text is taken as it is, and directives are
  // separated by "; " with none at the end. Sorting the keys would put default-src first and fail
  // here.
  EXPECT_EQ(context::policy_text(*parsed->csp), "img-src 'self' data:; default-src 'self'");
}

}  // namespace
}  // namespace rorer_edazuri
