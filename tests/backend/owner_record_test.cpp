/*
 * Tests the record that ties a running backend to the desktop application that started it.
 * write_spawn_metadata stores it with a hash of the owner token, parse_metadata reads it back, and
 * record_is_valid and owner_matches_record judge its contents. check_previous_app combines these
 * at a given path and answers with one of several outcomes, from no record to a candidate for
 * takeover. Parsing and validity are separate steps: a record can parse well and still be invalid,
 * and the two failures are treated differently on disk.
 */
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "app/backend/desktop_backend_owner.h"
#include "base/crypto.h"
#include "base/json.h"
#include "platform/process.h"
#include "support/capture_log.h"
#include "support/temp_home.h"

namespace rorer_edazuri::desktop_backend_owner {
namespace {

namespace fs = std::filesystem;

// The id and the hash use different letters so that mixing up the two fields would show.
const std::string kId(64, 'a');
const std::string kHash(64, 'b');

// A record that passes record_is_valid, from which the tests derive variants by changing a field.
// The kind and schema version keep their defaults.
DesktopBackendMetadata sample() {
  DesktopBackendMetadata m;
  m.token_sha256 = kHash;
  m.app_pid = 10;
  m.backend_pid = 11;
  m.generation = 3;
  m.requested_port = 8888;
  m.studio_root_id = kId;
  m.started_at_ms = 1;
  m.updated_at_ms = 2;
  return m;
}

// Returns the sample as JSON text with one key changed. An empty json_value removes the key, any
// other text is parsed and stored, so a string needs its own quotes: "\"8888\"" gives a string and
// "70000" a number. An unknown key is added.
std::string with(const std::string& replace_key, const std::string& json_value) {
  auto object = base::parse_json_strict(serialize_metadata(sample())).value();
  if (json_value.empty()) {
    object.erase(replace_key);
  } else {
    object[replace_key] = base::parse_json_strict(json_value).value();
  }
  return object.dump();
}

TEST(OwnershipRecord, SpawnRecordHasTheThirteenKeysInOrderAndNoToken) {
  testkit::TempHome home;
  // One endpoint has blanks around it and the other is nothing but blanks: the first must be
  // trimmed, the second must count as unset.
  home.env().set("HF_ENDPOINT", "  https://hf.example  ");
  home.env().set("HF_DATASETS_SERVER", "   ");
  std::string token = new_owner_token();
  ASSERT_EQ(token.size(), 64u);

  auto written = write_spawn_metadata(token, kId, 8890, 7, 4242);
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(written->path, home.studio_home() / "run" / "desktop_backend.json");
  std::string text = testkit::read_file(written->path);
  // The file may hold the hash of the token but never the token itself.
  EXPECT_EQ(text.find(token), std::string::npos);
  EXPECT_EQ(text.back(), '}');

  // The order-keeping parser is needed here, since the test compares the keys in the order in
  // which they stand in the file.
  auto ordered = base::parse_json_strict_ordered(text).value();
  std::vector<std::string> keys;
  for (auto& [key, value] : ordered.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "kind", "token_sha256", "app_pid", "backend_pid",
                                            "generation", "requested_port", "port", "studio_root_id",
                                            "started_at_ms", "updated_at_ms", "hf_endpoint", "hf_datasets_server"}));
  EXPECT_NE(text.find("\n  \"kind\": \"tauri\",\n"), std::string::npos);

  auto read = parse_metadata(written->path);
  ASSERT_TRUE(read.ok() && read->has_value());
  const DesktopBackendMetadata& m = **read;
  EXPECT_EQ(m, written->metadata);
  EXPECT_EQ(m.token_sha256, base::to_hex(base::sha256(token)));
  EXPECT_EQ(m.app_pid, static_cast<std::uint32_t>(::getpid()));
  // The requested port 8890 is kept in its own field; port stays empty in a spawn record, which is
  // nevertheless valid.
  EXPECT_EQ(m.port, std::nullopt);
  EXPECT_EQ(m.started_at_ms, m.updated_at_ms);
  EXPECT_EQ(m.hf_endpoint, "https://hf.example");
  EXPECT_EQ(m.hf_datasets_server, std::nullopt);
  EXPECT_TRUE(record_is_valid(m));
  // Only the record stays in the folder: the temporary file was renamed into place.
  EXPECT_EQ(std::distance(fs::directory_iterator(written->path.parent_path()), fs::directory_iterator()), 1);
}

TEST(OwnershipRecord, FollowsTheCustomStudioHome) {
  testkit::TempHome home;
  testkit::TempDir custom;
  // The line feed after the path must not become part of the folder name.
  testkit::write_file(home.home() / ".vozev-ai" / "desktop_studio_home", custom.path().string() + "\n");
  EXPECT_EQ(metadata_path(), custom.path() / "run" / "desktop_backend.json");
}

TEST(OwnershipRecord, ReadingRules) {
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  // Extra keys and absent optional fields pass, whereas a missing kind fails. Numbers must fit
  // their field: 70000 exceeds 16 bits, and 256 is the first value beyond eight. A duplicate key
  // is an error, not a case of the last one winning.
  std::vector<Case> cases = {
      {"extra keys are ignored", with("extra", "[1,2]"), true},
      {"absent port", with("port", ""), true},
      {"absent endpoints", with("hf_endpoint", ""), true},
      {"missing kind", with("kind", ""), false},
      {"port out of range", with("port", "70000"), false},
      {"negative pid", with("app_pid", "-1"), false},
      {"fractional generation", with("generation", "1.5"), false},
      {"string port", with("port", "\"8888\""), false},
      {"schema beyond eight bits", with("schema_version", "256"), false},
      {"duplicate key", R"({"kind":"tauri","kind":"tauri"})", false},
      {"trailing text", serialize_metadata(sample()) + " x", false},
      {"not an object", "[]", false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_metadata_text(c.text);
    EXPECT_EQ(parsed.ok(), c.ok) << c.name << ": " << (parsed ? "" : parsed.error());
  }
  auto absent = parse_metadata_text(with("hf_datasets_server", ""));
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(absent->hf_datasets_server, std::nullopt);

  testkit::TempDir dir;
  // A missing file is a success without a value, so callers can tell "no record" from a record
  // that cannot be read.
  auto missing = parse_metadata(dir.path() / "none.json");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

TEST(OwnershipRecord, ValidityAndOwnerMatch) {
  auto valid = sample();
  EXPECT_TRUE(record_is_valid(valid));
  auto upper = sample();
  upper.studio_root_id = std::string(64, 'A');
  auto short_hash = sample();
  short_hash.token_sha256 = std::string(63, 'b');
  auto no_backend = sample();
  no_backend.backend_pid = 0;
  auto other_kind = sample();
  other_kind.kind = "Tauri";
  auto schema = sample();
  schema.schema_version = 2;
  // Each of these differs from the valid sample in one field, so a failure points to a single
  // rule: lowercase hex, 64 characters, a nonzero backend pid, the exact kind, the schema version.
  for (const auto& bad : {upper, short_hash, no_backend, other_kind, schema}) EXPECT_FALSE(record_is_valid(bad));

  EXPECT_TRUE(owner_matches_record(valid, kId, "tauri", kHash));
  // Without a known id of its own the caller owns nothing, even if kind and hash agree. The lines
  // below show that kind and hash are compared with regard to case.
  EXPECT_FALSE(owner_matches_record(valid, std::nullopt, "tauri", kHash));
  EXPECT_FALSE(owner_matches_record(valid, kId, "TAURI", kHash));
  EXPECT_FALSE(owner_matches_record(valid, kId, "tauri", std::string(64, 'B')));
  EXPECT_FALSE(owner_matches_record(valid, std::string(64, 'c'), "tauri", kHash));
}

TEST(OwnershipRecord, PreviousApplicationCheck) {
  testkit::TempHome home;
  fs::path path = home.studio_home() / "run" / "desktop_backend.json";
  // A failed ASSERT inside this lambda leaves the lambda alone, not the test, which then runs on
  // and fails at a later check.
  auto write = [&](DesktopBackendMetadata m) { ASSERT_TRUE(write_metadata({path, std::move(m)}).ok()); };

  EXPECT_TRUE(std::holds_alternative<NoRecord>(check_previous_app(path, kId)));
  // Looking for a record must not create its folder.
  EXPECT_FALSE(fs::exists(path.parent_path()));

  // This record parses but has an uppercase id, so it is deleted. Compare the unparsable text at
  // the end of the test, which stays on disk.
  auto invalid = sample();
  invalid.studio_root_id = std::string(64, 'A');
  write(invalid);
  EXPECT_TRUE(std::holds_alternative<RemovedInvalid>(check_previous_app(path, kId)));
  EXPECT_FALSE(fs::exists(path));

  auto blocked_code = [&](const PreviousAppCheck& check) {
    return std::holds_alternative<Blocked>(check) ? std::get<Blocked>(check).code : std::string("not blocked");
  };
  // Pid 0 names no application that could be checked, so it blocks just as a running one does.
  auto zero = sample();
  zero.app_pid = 0;
  write(zero);
  EXPECT_EQ(blocked_code(check_previous_app(path, kId)), "previous_desktop_app_still_running");
  // The test's own pid is certainly alive, and being the caller itself is no exception.
  auto self = sample();
  self.app_pid = static_cast<std::uint32_t>(::getpid());
  write(self);
  EXPECT_EQ(blocked_code(check_previous_app(path, kId)), "previous_desktop_app_still_running");

  // A real child gives a pid that is alive now and can be ended on demand.
  auto alive_app = platform::spawn(platform::Command("sleep").arg("30"));
  ASSERT_TRUE(alive_app.ok());
  auto running = sample();
  running.app_pid = static_cast<std::uint32_t>(alive_app->pid());
  write(running);
  EXPECT_EQ(blocked_code(check_previous_app(path, kId)), "previous_desktop_app_still_running");
  ASSERT_TRUE(alive_app->kill().ok());
  // Waiting matters as much as the kill: until it is reaped, an ended child keeps its entry in the
  // process table and its pid may still look alive.
  ASSERT_TRUE(alive_app->wait().ok());

  // The recorded application has ended now.
  auto ended = running;
  // A known port, so that the candidate below can be seen to carry it over from the record.
  ended.port = 8895;
  write(ended);
  // With the application gone, the id is what blocks. The record may belong to another
  // installation, so it is kept.
  EXPECT_EQ(blocked_code(check_previous_app(path, std::nullopt)), "studio_root_id_mismatch");
  EXPECT_TRUE(fs::exists(path));
  auto candidate = check_previous_app(path, kId);
  ASSERT_TRUE(std::holds_alternative<Candidate>(candidate));
  EXPECT_EQ(std::get<Candidate>(candidate).port, 8895);
  EXPECT_EQ(std::get<Candidate>(candidate).ownership.metadata, ended);

  // Text that cannot be parsed gives ReadFailed and leaves the file in place.
  testkit::write_file(path, "{not json");
  auto failed = check_previous_app(path, kId);
  ASSERT_TRUE(std::holds_alternative<ReadFailed>(failed));
  EXPECT_EQ(std::get<ReadFailed>(failed).message.rfind("read owner metadata: ", 0), 0u);
  EXPECT_TRUE(fs::exists(path));
}

TEST(OwnershipRecord, RemovalIsQuietForAMissingFileAndWarnsOtherwise) {
  testkit::TempDir dir;
  testkit::CapturedLog log;
  remove_metadata(dir.path() / "gone.json");
  EXPECT_TRUE(log.records().empty());
  // A folder with something in it resists a plain removal, which provokes the warning without
  // relying on file permissions.
  fs::create_directories(dir.path() / "a-folder" / "inside");
  remove_metadata(dir.path() / "a-folder");
  EXPECT_TRUE(log.contains(log::Level::Warn, "Could not remove desktop backend owner metadata at "));
}

TEST(OwnerVariables, SetOnTheCommandInOrder) {
  platform::Command command("/bin/true");
  apply_owner_env(command, "tok");
  ASSERT_EQ(command.env_edits().size(), 3u);
  EXPECT_EQ(command.env_edits()[0].first, "VOZEV_STUDIO_DESKTOP_OWNER_TOKEN");
  EXPECT_EQ(command.effective_env("VOZEV_STUDIO_DESKTOP_OWNER_KIND"), "tauri");
  EXPECT_EQ(command.effective_env("VOZEV_STUDIO_DESKTOP_OWNER_PID"), std::to_string(::getpid()));
  // Two digits per byte: 0x00 must give "00", and 0x10 must keep its final zero.
  EXPECT_EQ(hex_lower(std::vector<std::uint8_t>{0x00, 0xab, 0x10}), "00ab10");
}

}  // namespace
}  // namespace rorer_edazuri::desktop_backend_owner
