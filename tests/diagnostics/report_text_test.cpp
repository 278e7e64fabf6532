// What the support report's text may hold, whatever the logs it quotes: no piece of a private key
// however the logs were cut, no section lost to a stray BEGIN line, no terminal sequence, and no
// secret the shell knows.

#include <gtest/gtest.h>

#include "app/diagnostics/log_tails.h"
#include "app/diagnostics/redaction.h"
#include "app/diagnostics/report.h"
#include "diagnostics/report_fixtures.h"
#include "diagnostics/key_fixtures.h"
#include "support/temp_home.h"

namespace rorer_edazuri::diagnostics::report {
namespace {

namespace fs = std::filesystem;
using testkit::write_file;

constexpr std::string_view kAppLogPrefix = "12:00:01.123 [INFO] [backend] ";

std::string report_now(const FrontendSupportSnapshot& frontend = {}, const std::optional<RuntimeHealthProbe>& probe = {},
                       ReportContext context = fixed_context()) {
  return build_support_report(fresh_snapshot(), frontend, probe, context);
}

// The lines of an app log around a key that a backend printed.
std::vector<std::string> app_log_lines(const testkit::KeyForm& form, std::size_t filler_after = 5) {
  std::vector<std::string> lines;
  for (int i = 0; i < 5; ++i) lines.push_back(std::string(kAppLogPrefix) + "starting step " + std::to_string(i));
  for (const auto& line : form.lines) lines.push_back(std::string(kAppLogPrefix) + line);
  for (std::size_t i = 0; i < filler_after; ++i) lines.push_back(std::string(kAppLogPrefix) + "ready " + std::to_string(i));
  return lines;
}

std::string text_of(const std::vector<std::string>& lines, std::size_t from, std::size_t to) {
  std::string text;
  for (std::size_t i = from; i < to; ++i) text += lines[i] + "\n";
  return text;
}

// The excerpt of a log read from any byte on, then made printable and redacted as the report does.
TEST(ReportText, AKeyCutAtEveryByteLeavesNothingOfItsBody) {
  testkit::TempDir dir;
  const redaction::Context context{std::nullopt, "/home/u/.vozev-ai/studio", std::string("/home/u")};
  for (const auto& form : testkit::key_forms(2026)) {
    SCOPED_TRACE(form.name);
    const testkit::KeyWindows windows(form.body, 12);
    const fs::path log = dir.path() / (form.name + ".log");
    const std::string text = text_of(app_log_lines(form), 0, app_log_lines(form).size());
    write_file(log, text);
    for (std::size_t start = 1; start < text.size(); ++start) {
      std::string body;
      std::vector<std::string> warnings;
      push_file_tail(body, log, "tauri.log", "local-app-log", kLocalLogLines, text.size() - start, warnings);
      std::uint64_t count = 0;
      const std::string out = redaction::redact_with(printable_text(body, count), context, count);
      const std::string found = windows.found_in(out);
      ASSERT_EQ(found, "") << "cut at byte " << start << ":\n" << out;
    }
  }
}

// The whole report, with the app log cut by its line budget inside the key, and rotated between
// tauri.log.1 and tauri.log at every line of it.
TEST(ReportText, AKeyCutByTheLineBudgetOrTheRotationIsNotInTheReport) {
  testkit::TempHome home;
  const fs::path studio = home.studio_home();
  for (const auto& form : testkit::key_forms(41)) {
    SCOPED_TRACE(form.name);
    const testkit::KeyWindows windows(form.body, 12);
    const auto lines = app_log_lines(form);
    for (std::size_t at = 5; at <= 5 + form.lines.size(); ++at) {
      // Line budget: the last 1000 lines begin at line `at`.
      auto long_log = app_log_lines(form, kLocalLogLines + at - 5 - form.lines.size());
      write_file(studio / "tauri.log", text_of(long_log, 0, long_log.size()));
      write_file(studio / "tauri.log.1", "");
      std::string report = report_now();
      ASSERT_EQ(windows.found_in(report), "") << "line budget from line " << at;
      ASSERT_NE(report.find("[tail truncated to last 1000 lines]"), std::string::npos);

      // Rotation: the older file ends and the newer begins at line `at`.
      write_file(studio / "tauri.log.1", text_of(lines, 0, at));
      write_file(studio / "tauri.log", text_of(lines, at, lines.size()));
      report = report_now();
      ASSERT_EQ(windows.found_in(report), "") << "rotated at line " << at;
      ASSERT_NE(report.find("ready 4"), std::string::npos) << "the lines after the key stay";
    }
  }
}

// A BEGIN line quoted early (an error message, a UI line) reaches no END further on: every section
// is still there, and so is every ordinary line.
TEST(ReportText, AStrayBeginLineErasesNothing) {
  testkit::TempHome home;
  write_file(home.studio_home() / "tauri.log",
             "12:00:00.000 [INFO] started\n12:00:01.000 [WARN] key file ends with -----END RSA PRIVATE KEY-----\n");
  FrontendSupportSnapshot frontend;
  frontend.error = "The key must begin with -----BEGIN RSA PRIVATE KEY-----";
  frontend.last_ui_log_lines = std::vector<std::string>{"-----BEGIN PRIVATE KEY-----", "Installing packages"};
  const std::string report = report_now(frontend);
  for (const char* kept : {"== Trigger/UI state ==", "== Preflight/install state ==", "== Flow summaries ==",
                           "== Backend/auth/watchdog ==", "== Lightweight device signals ==", "== Log tails ==",
                           "== Collection warnings ==", "  Installing packages", "12:00:00.000 [INFO] started",
                           "error=The key must begin with -----BEGIN RSA PRIVATE KEY-----",
                           "key file ends with -----END RSA PRIVATE KEY-----"}) {
    EXPECT_NE(report.find(kept), std::string::npos) << kept << "\n" << report;
  }
}

// Whatever the front end, the health answer or a log holds, the report drives no terminal: its
// sequences go and its other control characters show escaped, as in the logs.
TEST(ReportText, NoTerminalSequenceSurvives) {
  struct Case {
    const char* name;
    std::string in;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"OSC title ended by BEL", "a\x1b]0;owned\x07z", "az"},
      {"OSC clipboard write ended by ST", "a\x1b]52;c;cm0gLXJmIH4=\x1b\\z", "az"},
      {"DCS", "a\x1bPq#0;2;0;0;0\x1b\\z", "az"},
      {"C1 CSI", "a\xc2\x9b"
                 "31mz",
       "az"},
      {"C1 OSC ended by C1 ST", "a\xc2\x9d"
                                "0;owned\xc2\x9cz",
       "az"},
      {"colour", "\x1b[31ma\x1b[0mz", "az"},
      {"BEL alone", "a\x07z", "a\\x07z"},
      {"another C1 control", "a\xc2\x85z", "a\\u0085z"},
      {"lone ESC", "az\x1b", "az\\x1b"},
      // A carriage return ends a line, as a line feed does.
      {"carriage return", "a\rz", "a\nz"},
  };
  testkit::TempHome home;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(home.studio_home() / "logs" / "server" / "server-1.log", "session " + c.in + "\n");
    FrontendSupportSnapshot frontend;
    frontend.error = c.in;
    RuntimeHealthProbe probe{8888, {{"version", c.in}}, std::nullopt};
    const std::string report = report_now(frontend, probe);
    EXPECT_EQ(report.find('\x1b'), std::string::npos);
    EXPECT_EQ(report.find('\x07'), std::string::npos);
    for (unsigned char c1 = 0x80; c1 <= 0x9F; ++c1) {
      EXPECT_EQ(report.find(std::string("\xc2") + static_cast<char>(c1)), std::string::npos) << int(c1);
    }
    EXPECT_NE(report.find("\nerror=" + c.shown + "\n"), std::string::npos) << report;
    EXPECT_NE(report.find("\n  version=" + c.shown + "\n"), std::string::npos);
    EXPECT_NE(report.find("\nsession " + c.shown + "\n"), std::string::npos);
  }
}

// The secrets the shell holds go by their value, wherever they stand; the header says that
// redaction is best effort.
TEST(ReportText, KnownSecretsGoAndTheHeaderSaysRedactionIsBestEffort) {
  testkit::TempHome home;
  const std::string secret = "Zq3Xw9Kp2Lm8Nv4Bc7Df";
  write_file(home.studio_home() / "tauri.log", "12:00:00.000 [INFO] [backend] got " + secret + "\n");
  FrontendSupportSnapshot frontend;
  frontend.last_ui_log_lines = std::vector<std::string>{"lease:" + secret + ";"};
  ReportContext context = fixed_context();
  context.known_secrets = {secret};
  const std::string report = report_now(frontend, std::nullopt, context);
  EXPECT_EQ(report.find(secret), std::string::npos);
  EXPECT_NE(report.find("  lease:<redacted token>;"), std::string::npos);
  EXPECT_NE(report.find("\nredaction_note=best effort: "), std::string::npos);
}

}  // namespace
}  // namespace rorer_edazuri::diagnostics::report
