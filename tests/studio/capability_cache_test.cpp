// The capability document the managed tool prints, and the cache that keeps it with the install's
// fingerprint.

#include <gtest/gtest.h>

#include <limits>

#include "app/studio/capability_cache.h"
#include "app/backend/preflight_version.h"
#include "base/json.h"
#include "support/capture_log.h"
#include "support/temp_home.h"

namespace rorer_edazuri::preflight::managed {
namespace {

namespace fs = std::filesystem;

const std::string kCurrentDocument =
    R"({"desktop_protocol_version":1,"desktop_manageability_version":2,"supports_api_only":true,)"
    R"("supports_provision_desktop_auth":true,"supports_desktop_backend_ownership":true,"studio_install_ok":true,)"
    R"("version":"2026.10.11+202612110121.brix"})";

TEST(CapabilityDocument, ReadsWhatTheToolPrintsAndRefusesAnythingElse) {
  const struct {
    std::string output;
    bool valid;
  } cases[] = {
      {kCurrentDocument + "\n", true},
      {" \t\r\n" + kCurrentDocument + "\r\n\t ", true},
      // Padded past what a pipe holds: still one document.
      {kCurrentDocument + std::string(70000, ' ') + "\n", true},
      {"{}", true},
      {R"({"supports_api_only":null,"other":[1,{"x":2}],"more":{"deep":true}})", true},
      {R"({"version":"a","version":"b"})", false},
      {R"({"desktop_protocol_version":70000})", false},
      {R"({"desktop_protocol_version":-1})", false},
      {R"({"desktop_protocol_version":1.5})", false},
      {R"({"supports_api_only":"yes"})", false},
      {R"({"studio_install_reason":7})", false},
      {"INFO: starting\n" + kCurrentDocument, false},
      {kCurrentDocument + kCurrentDocument, false},
      {kCurrentDocument + "\ndone\n", false},
      {"", false},
      {"\xEF\xBB\xBF" + kCurrentDocument, false},
      {"[]", false},
      {"all capabilities present\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_desktop_capability(c.output).ok(), c.valid) << c.output.substr(0, 80);
  }
  auto empty = parse_desktop_capability("{}");
  EXPECT_EQ(*empty, DesktopCapability{});
  auto texts = parse_desktop_capability(R"({"desktop_auth_stale_reason":"","version":" 2026.10.11 "})");
  EXPECT_EQ(texts->desktop_auth_stale_reason, std::optional<std::string>(""));
  EXPECT_EQ(texts->version, std::optional<std::string>(" 2026.10.11 "));
}

TEST(CapabilityDocument, WritesElevenMembersInOrderWithNullForNotReported) {
  DesktopCapability c;
  c.desktop_protocol_version = 1;
  c.llama_runtime_ok = false;
  EXPECT_EQ(base::dump_json(desktop_capability_json(c)),
            R"({"desktop_protocol_version":1,"desktop_manageability_version":null,"supports_api_only":null,)"
            R"("supports_provision_desktop_auth":null,"supports_desktop_backend_ownership":null,)"
            R"("desktop_auth_stale_reason":null,"studio_install_ok":null,"studio_install_reason":null,)"
            R"("llama_runtime_ok":false,"llama_runtime_reason":null,"version":null})");
}

ManagedInstallFingerprint fingerprint() {
  ManagedInstallFingerprint f;
  f.bin_path = "/home/u/.vozev-ai/studio/vozev_studio/bin/vozev";
  f.bin_size = 4096;
  f.bin_mtime_ms = 1760000000123;
  f.studio_root_id = std::string(64, 'a');
  f.marker_path = "markers";
  f.marker_size = 5;
  f.marker_mtime_ms = std::numeric_limits<std::uint64_t>::max();
  f.llama_runtime = "nobin:0:0:0:0:0|root:-,-";
  return f;
}

DesktopCapability current_capability() { return *parse_desktop_capability(kCurrentDocument); }

// The record's text with one member replaced (or removed, for a null value).
std::string record_with(const std::string& key, const base::OrderedJson& value) {
  auto record = capability_cache_record(fingerprint(), current_capability());
  if (value.is_discarded()) {
    record.erase(key);
  } else {
    record[key] = value;
  }
  return base::dump_json_pretty(record);
}

TEST(CapabilityCache, AValidRecordHitsAndEveryKeyMemberMisses) {
  const std::string written = base::dump_json_pretty(capability_cache_record(fingerprint(), current_capability()));
  // The digest is written in full and read back exactly.
  EXPECT_NE(written.find("\"marker_mtime_ms\": 18446744073709551615"), std::string::npos);
  EXPECT_EQ(read_capability_cache(written, fingerprint()), current_capability());
  EXPECT_EQ(read_capability_cache(written + "\n  ", fingerprint()), current_capability());
  EXPECT_EQ(read_capability_cache(record_with("extra", base::OrderedJson::array({1, 2})), fingerprint()),
            current_capability());

  const base::OrderedJson discarded(base::OrderedJson::value_t::discarded);
  const struct {
    const char* what;
    std::string text;
  } misses[] = {
      {"schema 3", record_with("schema", 3)},
      {"protocol 2", record_with("desktop_protocol_version", 2)},
      {"manageability 1", record_with("desktop_manageability_version", 1)},
      {"no schema", record_with("schema", discarded)},
      {"no capability", record_with("capability", discarded)},
      {"another path", record_with("bin_path", "/elsewhere/vozev")},
      {"a rebuilt executable", record_with("bin_mtime_ms", 1760000000124)},
      {"a null install id", record_with("studio_root_id", nullptr)},
      {"another digest", record_with("marker_mtime_ms", 7)},
      {"no runtime", record_with("llama_runtime", nullptr)},
      {"a size as text", record_with("bin_size", "4096")},
      {"trailing text", base::dump_json_pretty(capability_cache_record(fingerprint(), current_capability())) + " x"},
      {"a cut-short file", written.substr(0, written.size() / 2)},
  };
  for (const auto& m : misses) EXPECT_FALSE(read_capability_cache(m.text, fingerprint())) << m.what;

  // Both install ids absent is a match.
  auto no_id = fingerprint();
  no_id.studio_root_id.reset();
  auto record = capability_cache_record(no_id, current_capability());
  EXPECT_TRUE(read_capability_cache(base::dump_json_pretty(record), no_id));
}

TEST(CapabilityCache, AStaleCachedCapabilityIsAMiss) {
  for (const char* change : {"protocol", "version"}) {
    DesktopCapability stale = current_capability();
    if (std::string(change) == "protocol") {
      stale.desktop_protocol_version = 2;
    } else {
      stale.version = "2026.10.10";
    }
    auto text = base::dump_json_pretty(capability_cache_record(fingerprint(), stale));
    EXPECT_FALSE(read_capability_cache(text, fingerprint())) << change;
  }
}

TEST(CapabilityCache, WritesIntoTheStudioHomeUnlessTheRuntimeWasNotExamined) {
  testkit::TempHome home;
  const fs::path file = home.studio_home() / kCapabilityCacheFile;
  ASSERT_FALSE(fs::exists(home.studio_home()));
  write_capability_cache(fingerprint(), current_capability());
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(load_capability_cache(fingerprint()), current_capability());
  // Pretty-printed with two blanks of indentation, members in their written order.
  std::string text = testkit::read_file(file);
  EXPECT_EQ(text.rfind("{\n  \"schema\": 4,\n  \"bin_path\": ", 0), 0u) << text;
  EXPECT_NE(text.find("\n  \"capability\": {\n    \"desktop_protocol_version\": 1,"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '}');

  DesktopCapability unexamined = current_capability();
  unexamined.version = "2026.10.10";
  unexamined.llama_runtime_reason = "llama_runtime_probe_failed";
  write_capability_cache(fingerprint(), unexamined);
  EXPECT_EQ(testkit::read_file(file), text);
  unexamined.llama_runtime_ok = false;
  write_capability_cache(fingerprint(), unexamined);
  EXPECT_NE(testkit::read_file(file), text);
  // A stale record is written but never returned.
  EXPECT_FALSE(load_capability_cache(fingerprint()));
}

TEST(CapabilityCache, AFileThatCannotBeWrittenIsLoggedAndLeavesNoHalfFile) {
  testkit::TempHome home;
  const fs::path file = home.studio_home() / kCapabilityCacheFile;
  fs::create_directories(file);  // a folder where the file belongs
  testkit::CapturedLog log;
  write_capability_cache(fingerprint(), current_capability());
  EXPECT_TRUE(log.contains(log::Level::Warn, "Managed preflight: could not write capability cache: "));
  EXPECT_TRUE(fs::is_directory(file));
  for (const auto& entry : fs::directory_iterator(home.studio_home())) {
    EXPECT_EQ(entry.path().filename(), kCapabilityCacheFile) << "left behind: " << entry.path();
  }
}

}  // namespace
}  // namespace rorer_edazuri::preflight::managed
