// The failure record of an installer run and the message it becomes.

#include <gtest/gtest.h>

#include "app/studio/install_failure.h"
#include "support/temp_home.h"

namespace rorer_edazuri::install {
namespace {

namespace fs = std::filesystem;

// A script that exists and can be read, so the summary never falls back to the unreadable text.
class FailureRecord : public ::testing::Test {
 protected:
  FailureRecord() { testkit::write_file(script, "#!/bin/bash\n"); }
  testkit::TempDir dir;
  fs::path script = dir.path() / "install.sh";
  InstallFailureState state;
};

TEST_F(FailureRecord, KeepsTheLastEightLinesOfBothStreamsTrimmedAndCut) {
  for (int i = 1; i <= 9; ++i) state.record_output_line(i % 2 ? Stream::out : Stream::err, " line " + std::to_string(i) + "\t");
  state.record_output_line(Stream::out, "   ");
  ASSERT_EQ(state.recent_lines().size(), 8u);
  EXPECT_EQ(state.recent_lines().front(), (StoredLine{"line 2", Stream::err}));
  EXPECT_EQ(state.recent_lines().back(), (StoredLine{"line 9", Stream::out}));

  state.record_output_line(Stream::out, std::string(1500, 'a'));
  EXPECT_EQ(state.recent_lines().back().text, std::string(1000, 'a'));
  // Byte 1000 inside a two-byte character: the cut falls before that character.
  state.record_output_line(Stream::out, std::string(999, 'b') + "\xc3\xa9" + "tail");
  EXPECT_EQ(state.recent_lines().back().text, std::string(999, 'b'));
}

TEST_F(FailureRecord, AnErrorWithContextJoinsTheNewestLineOfItsStream) {
  struct Case {
    std::vector<std::pair<Stream, std::string>> lines;  // plain lines first
    Stream error_stream;
    std::string summary;
    std::string expected;
    bool disk_full;
  };
  const std::vector<Case> cases = {
      {{{Stream::out, "pip: error X"}}, Stream::out, "Package install failed", "Package install failed: pip: error X", false},
      {{{Stream::out, "pip: error X"}}, Stream::out, "pip: error X", "pip: error X", false},
      {{{Stream::out, "pip: error X"}}, Stream::out, "  ", "pip: error X", false},
      {{}, Stream::out, "failed", "failed", false},
      // A full disk in any letter case on the same stream is the context and marks the disk full.
      {{{Stream::err, "OSError: There is NOT ENOUGH SPACE on the disk"}, {Stream::err, "later line"}},
       Stream::err,
       "Could not write",
       "Could not write: OSError: There is NOT ENOUGH SPACE on the disk",
       true},
      // Linux tools say it in the C library's words.
      {{{Stream::out, "cp: error writing 'server.py': No space left on device"}, {Stream::out, "cleaning up"}},
       Stream::out,
       "The studio package could not be copied",
       "The studio package could not be copied: cp: error writing 'server.py': No space left on device",
       true},
      // The disk-full line of the other stream is not this stream's context.
      {{{Stream::err, "write failed (os error 112)"}, {Stream::out, "copying files"}},
       Stream::out,
       "Could not write",
       "Could not write: copying files",
       false},
  };
  for (const auto& c : cases) {
    InstallFailureState record;
    for (const auto& [stream, line] : c.lines) record.record_output_line(stream, line);
    record.set_error_with_context(c.error_stream, c.summary);
    EXPECT_EQ(record.error(), c.expected) << c.summary;
    EXPECT_EQ(record.summary(1, script), (InstallFailure{"Installation failed: " + c.expected, c.disk_full})) << c.summary;
  }
}

TEST_F(FailureRecord, ClearMarkersForgetTheirStream) {
  state.record_output_line(Stream::out, "Downloading the runtime");
  state.record_output_line(Stream::err, "(os error 39)");
  state.clear_stream_output(Stream::out);
  ASSERT_EQ(state.recent_lines().size(), 1u);
  state.set_error_with_context(Stream::out, "failed");
  EXPECT_EQ(state.error(), "failed") << "no standard-output line is left to point at";
  state.clear_stream_output(Stream::err);
  EXPECT_FALSE(state.disk_full_line());

  state.set_default_error("stopped, so the disk is full");
  state.set_error("explicit");
  state.clear_errors(Stream::err, "t");
  EXPECT_EQ(state.error(), "explicit") << "an error of standard output stays when standard error is cleared";
  state.clear_errors(Stream::out, "u");
  EXPECT_FALSE(state.error());
  EXPECT_FALSE(state.default_error());
}

TEST_F(FailureRecord, ATokenOnBothStreamsResetsTheSecurityBlockOnce) {
  const std::string record = "    + FullyQualifiedErrorId : ScriptContainedMaliciousContent";
  state.note_output_line(Stream::err, record);
  EXPECT_EQ(state.security_block(), SecurityBlock::security_software);
  state.clear_errors(Stream::out, "retry-1");
  EXPECT_EQ(state.security_block(), SecurityBlock::none);
  state.note_output_line(Stream::err, "FullyQualifiedErrorId:ScriptHasAdminBlockedContent");
  state.clear_errors(Stream::err, "retry-1");
  EXPECT_EQ(state.security_block(), SecurityBlock::machine_policy) << "a block seen between the two copies survives";
  EXPECT_EQ(state.clear_token_pairs(), 0u);
  // The empty token pairs across the streams like any other.
  state.clear_errors(Stream::out, "");
  EXPECT_EQ(state.clear_token_pairs(), 1u);
  state.clear_errors(Stream::err, "");
  EXPECT_EQ(state.clear_token_pairs(), 0u);
  // More than 64 pending pairs empties the map.
  for (int i = 0; i < 65; ++i) state.clear_errors(Stream::out, "t" + std::to_string(i));
  EXPECT_EQ(state.clear_token_pairs(), 0u);
}

TEST(ErrorId, FollowsTheFieldNameAColonAndTheIdThenAnEnd) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"+ FullyQualifiedErrorId : ScriptContainedMaliciousContent", true},
      {"FullyQualifiedErrorId : ScriptContainedMaliciousContent,Microsoft.PowerShell", true},
      {"FullyQualifiedErrorId:ScriptContainedMaliciousContent next", true},
      {"FullyQualifiedErrorId : ScriptContainedMaliciousContentX", false},
      {"FullyQualifiedErrorId ScriptContainedMaliciousContent", false},
      {"FullyQualifiedErrorId : Other FullyQualifiedErrorId : ScriptContainedMaliciousContent", true},
      {"fullyqualifiederrorid : ScriptContainedMaliciousContent", false},
  };
  for (const auto& [text, found] : cases) EXPECT_EQ(has_error_id(text, kMaliciousContentId), found) << text;
}

TEST_F(FailureRecord, TheSummaryChoosesItsDetailAndAppendsTheSecuritySentence) {
  // No output at all: the exit-code text (Windows status codes as negative numbers).
  EXPECT_EQ(state.summary(5, script),
            (InstallFailure{"Installation failed with exit code 5. Open the installer logs for details.", false}));
  EXPECT_EQ(state.summary(static_cast<std::int32_t>(0xC0000005u), script).message,
            "Installation failed with exit code -1073741819. Open the installer logs for details.");
  // The script gone meanwhile: the unreadable-script sentence, whatever the exit code.
  fs::remove(script);
  EXPECT_EQ(state.summary(5, script).message,
            "Installation failed: " + script.string() +
                ", which BRIX Bot needs to finish setting up, is missing or cannot be read. Security software may have "
                "quarantined or blocked it. Restore it from quarantine or reinstall BRIX Bot, then try again.");
  fs::create_directories(script);
  EXPECT_TRUE(check_script_readable(script)) << "a folder of that name cannot be read";
  fs::remove(script);
  testkit::write_file(script, "");
  EXPECT_FALSE(check_script_readable(script)) << "an empty script can be read";

  // A block before any step: the newest line and the sentence for a block before the start.
  InstallFailureState blocked;
  for (std::string line : {"install.ps1 : blocked", "    + FullyQualifiedErrorId : ScriptContainedMaliciousContent"}) {
    blocked.note_output_line(Stream::err, line);
    blocked.record_output_line(Stream::err, line);
  }
  auto failure = blocked.summary(1, script);
  EXPECT_EQ(failure.message, "Installation failed: + FullyQualifiedErrorId : ScriptContainedMaliciousContent " +
                                 std::string(security_text(SecurityBlock::security_software, false)));
  blocked.note_output_line(Stream::out, "[TAURI:STEP] Checking");
  EXPECT_TRUE(blocked.summary(1, script).message.ends_with(security_text(SecurityBlock::security_software, true)));

  // The fallback error marks a full disk only while there is no explicit error.
  InstallFailureState fallback;
  fallback.set_default_error("Setup stopped, so the disk is full.");
  EXPECT_EQ(fallback.summary(1, script), (InstallFailure{"Installation failed: Setup stopped, so the disk is full.", true}));
  fallback.set_error("Network down");
  EXPECT_EQ(fallback.summary(1, script), (InstallFailure{"Installation failed: Network down", false}));
}

TEST_F(FailureRecord, StoredTextsLoseTheirSecretsButKeepTheUsersFolders) {
  state.record_output_line(Stream::out, "GET https://user:hunter2@example.test/x?token=abc123");
  state.set_error("HF_TOKEN=hf_abcdefghijklmnopqrstuvwx rejected for /home/ana/.brix-bot/studio/vozev_studio");
  EXPECT_EQ(state.recent_lines().back().text, "GET https://<redacted>@example.test/x?token=<redacted>");
  EXPECT_EQ(state.error(), "HF_TOKEN=<redacted> rejected for /home/ana/.brix-bot/studio/vozev_studio");
}

}  // namespace
}  // namespace rorer_edazuri::install
