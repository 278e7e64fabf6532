// The shapes private keys reach the support report in besides plain lines: ends of line in CR LF
// or CR, values and log lines the report cuts inside a line, lines joined with spaces or escaped
// in JSON, a key interleaved with other output, a key of which only the last lines are left, JSON
// Web Keys; and what must stay as it is (a mail's base64, prose quoting boundaries, text after a
// broken escape sequence). Keys are made at test time (generated_keys.h).

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "app/diagnostics/log_tails.h"
#include "app/diagnostics/report.h"
#include "base/text.h"
#include "diagnostics/generated_keys.h"
#include "diagnostics/report_fixtures.h"
#include "support/temp_home.h"

namespace rorer_edazuri::diagnostics::report {
namespace {

using testkit::KeyForm;
using testkit::write_file;

constexpr std::string_view kLogPrefix = "12:00:01.123 [INFO] [backend] ";

std::string report_with(const FrontendSupportSnapshot& frontend = {}, const std::optional<RuntimeHealthProbe>& probe = {}) {
  return build_support_report(fresh_snapshot(), frontend, probe, fixed_context());
}

std::string joined(const std::vector<std::string>& lines, std::string_view separator, std::string_view prefix = "") {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += separator;
    text += std::string(prefix) + lines[i];
  }
  return text;
}

// No 16 characters of any body line, as written or with a JSON writer's escapes undone.
void expect_no_body(const std::string& report, const KeyForm& form) {
  const testkit::KeyWindows windows(form.body, 16);
  EXPECT_EQ(windows.found_in(report), "") << report;
  EXPECT_EQ(windows.found_in(base::replace_all(report, "\\/", "/")), "") << report;
}

std::vector<KeyForm> pem_forms() {
  std::vector<KeyForm> forms;
  for (auto& form : testkit::every_key_form()) {
    if (form.name != "putty") forms.push_back(std::move(form));
  }
  return forms;
}

TEST(ReportKeyShapes, CrLfAndLoneCrEndLinesBeforeTheKeyRulesReadThem) {
  testkit::TempHome home;
  for (const auto& form : testkit::every_key_form()) {
    for (std::string_view end : {"\r\n", "\r"}) {
      SCOPED_TRACE(form.name + (end == "\r" ? " with CR" : " with CR LF"));
      const std::string key = joined(form.lines, end);
      FrontendSupportSnapshot frontend;
      frontend.error = "Install failed:" + std::string(end) + key + std::string(end) + "see above";
      frontend.last_ui_log_lines = std::vector<std::string>{"ui before", key, "ui after"};
      const RuntimeHealthProbe probe{8888, {{"status", key}}, std::nullopt};
      const std::string report = report_with(frontend, probe);
      expect_no_body(report, form);
      for (const char* kept : {"\nerror=Install failed:\n", "\nsee above\n", "\n  ui before\n", "\n  ui after\n"}) {
        EXPECT_NE(report.find(kept), std::string::npos) << kept << "\n" << report;
      }
    }
  }
}

// JSON texts are cut at 256 bytes and log lines at 16 KiB: what is left of the line the cut fell in
// goes with the key, whether its lines stand on lines of their own, are joined with spaces or are
// escaped in JSON (with "\/" for every slash), and whichever line the cut falls in.
TEST(ReportKeyShapes, TheReportsOwnCutsInsideALineLeaveNothing) {
  testkit::TempHome home;
  for (const auto& form : pem_forms()) {
    SCOPED_TRACE(form.name);
    const std::string flattened = joined(form.lines, " ");
    const std::string escaped = base::replace_all(joined(form.lines, "\\n"), "/", "\\/");
    for (std::size_t shift = 0; shift < 200; shift += 13) {
      SCOPED_TRACE("shifted by " + std::to_string(shift));
      const std::string padding(shift, '.');
      // A health field and the update progress, cut at 256 bytes.
      const std::string cut_value = json_scalar_text(base::Json(padding + "\n" + joined(form.lines, "\n")));
      FrontendSupportSnapshot frontend;
      frontend.update_progress = base::Json(padding + "\n" + joined(form.lines, "\n"));
      const RuntimeHealthProbe probe{8888, {{"status", cut_value}, {"version", "3"}}, std::nullopt};
      // Log lines cut at 16 KiB inside the key, joined with spaces and escaped in JSON.
      // The cut falls `into` bytes into the key.
      const std::size_t into = shift * flattened.size() / 200;
      const std::string spaced_filler(kTailLineBytes - kLogPrefix.size() - 1 - into, 'x');
      const std::string json_filler(kTailLineBytes - kLogPrefix.size() - 21 - into, 'y');
      write_file(home.studio_home() / "tauri.log",
                 std::string(kLogPrefix) + spaced_filler + " " + flattened + "\n" + std::string(kLogPrefix) +
                     "{\"note\": \"" + json_filler + "\", \"key\": \"" + escaped + "\"}\n" + std::string(kLogPrefix) +
                     "after the cut lines\n");
      const std::string report = report_with(frontend, probe);
      expect_no_body(report, form);
      EXPECT_NE(report.find("\n  version=3\n"), std::string::npos);
      EXPECT_NE(report.find("after the cut lines"), std::string::npos);
      EXPECT_NE(report.find(" [line truncated]"), std::string::npos);
    }
    // Whole, on one line, with its END.
    FrontendSupportSnapshot frontend;
    frontend.last_ui_log_lines = std::vector<std::string>{"$ echo $KEY", flattened, "$ exit"};
    frontend.error = "{\"key\": \"" + escaped + "\"}";
    const std::string report = report_with(frontend);
    expect_no_body(report, form);
    EXPECT_NE(report.find("\n  <redacted private key>\n  $ exit\n"), std::string::npos) << report;
  }
}

// A key on standard output with progress on standard error, after every line or every second
// line: the key goes, the progress stays.
TEST(ReportKeyShapes, KeyLinesInterleavedWithOtherOutput) {
  testkit::TempHome home;
  for (const auto& form : testkit::every_key_form()) {
    for (std::size_t every : {1u, 2u}) {
      SCOPED_TRACE(form.name + " with progress after every " + std::to_string(every) + " lines");
      std::string log = std::string(kLogPrefix) + "starting\n";
      std::size_t progress = 0;
      for (std::size_t i = 0; i < form.lines.size(); ++i) {
        log += std::string(kLogPrefix) + "[stdout] " + form.lines[i] + "\n";
        if ((i + 1) % every == 0) {
          log += "12:00:01.124 [WARN] [backend] [stderr] progress " + std::to_string(++progress) + "/9 (12%)\n";
        }
      }
      log += std::string(kLogPrefix) + "ready\n";
      write_file(home.studio_home() / "tauri.log", log);
      const std::string report = report_with();
      expect_no_body(report, form);
      for (std::size_t n = 1; n <= progress; ++n) {
        EXPECT_NE(report.find("[stderr] progress " + std::to_string(n) + "/9 (12%)\n"), std::string::npos) << n;
      }
      EXPECT_NE(report.find("[backend] ready\n"), std::string::npos);
    }
  }
}

// The line budgets (1000 lines of a log, 1000 UI lines) keep only the last one or two lines of a
// key whose END never came.
TEST(ReportKeyShapes, OnlyTheLastLinesOfAKeyWithoutItsEnd) {
  testkit::TempHome home;
  for (const auto& form : pem_forms()) {
    // The key up to its last body line, its checksum included.
    std::vector<std::string> key(form.lines.begin(), form.lines.end() - 1);
    for (std::size_t left : {1u, 2u}) {
      SCOPED_TRACE(form.name + " with " + std::to_string(left) + " lines left");
      std::string log;
      for (const auto& line : key) log += std::string(kLogPrefix) + line + "\n";
      std::vector<std::string> ui(key.begin(), key.end());
      for (std::size_t i = 0; i < kLocalLogLines - left; ++i) {
        log += std::string(kLogPrefix) + "line " + std::to_string(i) + "\n";
        ui.push_back("ui line " + std::to_string(i));
      }
      write_file(home.studio_home() / "tauri.log", log);
      FrontendSupportSnapshot frontend;
      frontend.last_ui_log_lines = ui;
      const std::string report = report_with(frontend);
      expect_no_body(report, form);
      EXPECT_NE(report.find("[tail truncated to last 1000 lines]"), std::string::npos);
      EXPECT_NE(report.find("[backend] line 0\n"), std::string::npos);
      EXPECT_NE(report.find("\n  ui line 0\n"), std::string::npos);
    }
  }
}

// A key's body lines without either boundary, as a log keeps them when its head and its end were
// cut away: every part of the body that holds a full line, standing alone in mid-text, printed
// line by line with other output after every line or every second line, or each line inside a
// sentence. The body goes, the lines around it stay.
TEST(ReportKeyShapes, KeyLinesWithoutEitherBoundary) {
  testkit::TempHome home;
  for (const auto& form : pem_forms()) {
    const std::size_t lines = form.body.size();
    // Where the cuts fall: every pair for a short key, the edges and the middle of a long one.
    std::set<std::pair<std::size_t, std::size_t>> parts;
    for (std::size_t first = 0; first + 1 < lines; ++first) {
      for (std::size_t end = first + 1; end <= lines; ++end) {
        if (lines <= 8 || first < 2 || first == lines / 2 || end > lines - 2 || end < first + 3) parts.insert({first, end});
      }
    }
    for (const auto& [first, end] : parts) {
      {
        const std::vector<std::string> part(form.body.begin() + first, form.body.begin() + end);
        for (std::size_t every : {0u, 1u, 2u}) {
          SCOPED_TRACE(form.name + " lines " + std::to_string(first) + " to " + std::to_string(end) +
                       ", other output after every " + std::to_string(every));
          std::string log = std::string(kLogPrefix) + "starting\n";
          for (std::size_t i = 0; i < part.size(); ++i) {
            log += std::string(kLogPrefix) + "[stdout] " + part[i] + "\n";
            if (every != 0 && (i + 1) % every == 0) log += "12:00:01.124 [WARN] [backend] [stderr] step " + std::to_string(i) + " (12%)\n";
          }
          log += std::string(kLogPrefix) + "ready\n";
          write_file(home.studio_home() / "tauri.log", log);
          // In a sentence only a line of the key's width is known for one: its shorter last line
          // is not taken there.
          FrontendSupportSnapshot frontend;
          std::vector<std::string> ui{"ui before"};
          for (const auto& line : part) {
            if (line.size() == form.body.front().size()) ui.push_back("the line " + line + " was printed.");
          }
          ui.push_back("ui after");
          frontend.last_ui_log_lines = ui;
          const std::string report = report_with(frontend);
          KeyForm kept = form;
          kept.body = part;
          expect_no_body(report, kept);
          EXPECT_NE(report.find("[backend] starting\n"), std::string::npos);
          EXPECT_NE(report.find("[backend] ready\n"), std::string::npos);
          EXPECT_NE(report.find("\n  the line <redacted private key> was printed.\n"), std::string::npos) << report;
          EXPECT_NE(report.find("\n  ui after\n"), std::string::npos);
          if (every != 0 && part.size() >= every) {
            EXPECT_NE(report.find("[stderr] step " + std::to_string(every - 1) + " (12%)\n"), std::string::npos);
          }
        }
      }
    }
  }
}

std::string random_base64url(std::mt19937& random, std::size_t length) {
  return base::replace_all(base::replace_all(testkit::random_base64(random, length), "+", "-"), "/", "_");
}

// A private JSON Web Key loses its private members wherever it stands: compact in an error, pretty-
// printed with its members sorted in a log, escaped in a JSON string, cut in a health field.
TEST(ReportKeyShapes, JsonWebKeysLoseTheirPrivateMembers) {
  testkit::TempHome home;
  std::mt19937 random(51);
  struct Jwk {
    std::vector<std::pair<std::string, std::string>> members;  // in the order they are written
    std::vector<std::string> secrets;
  };
  auto rsa = [&] {
    Jwk jwk;
    for (auto [name, length] : std::vector<std::pair<std::string, std::size_t>>{
             {"d", 342}, {"dp", 171}, {"dq", 171}, {"e", 4}, {"kty", 3}, {"n", 342}, {"p", 171}, {"q", 171}, {"qi", 171}}) {
      const std::string value = name == "kty" ? "RSA" : name == "e" ? "AQAB" : random_base64url(random, length);
      jwk.members.emplace_back(name, value);
      if (name != "kty" && name != "e" && name != "n") jwk.secrets.push_back(value);
    }
    return jwk;
  };
  auto ec = [&] {
    Jwk jwk{{{"kty", "EC"}, {"crv", "P-256"}, {"x", random_base64url(random, 43)}, {"y", random_base64url(random, 43)},
             {"d", random_base64url(random, 43)}},
            {}};
    jwk.secrets.push_back(jwk.members.back().second);
    return jwk;
  };
  auto oct = [&] {
    Jwk jwk{{{"kty", "oct"}, {"k", random_base64url(random, 43)}, {"alg", "HS256"}}, {}};
    jwk.secrets.push_back(jwk.members[1].second);
    return jwk;
  };
  auto written = [](const Jwk& jwk, std::string_view quote, std::string_view between) {
    std::string text = "{";
    for (std::size_t i = 0; i < jwk.members.size(); ++i) {
      if (i > 0) text += "," + std::string(between);
      text += std::string(quote) + jwk.members[i].first + std::string(quote) + ": " + std::string(quote) +
              jwk.members[i].second + std::string(quote);
    }
    return text + "}";
  };
  for (const Jwk& jwk : {rsa(), ec(), oct()}) {
    std::string kty;
    for (const auto& [name, value] : jwk.members) {
      if (name == "kty") kty = value;
    }
    SCOPED_TRACE(kty);
    const std::string compact = written(jwk, "\"", "");
    FrontendSupportSnapshot frontend;
    frontend.error = "Sign-in failed with key " + compact;
    frontend.last_ui_log_lines = std::vector<std::string>{"{\"body\": \"" + written(jwk, "\\\"", " ") + "\"}",
                                                          "python: " + written(jwk, "'", " ")};
    const RuntimeHealthProbe probe{8888, {{"status", json_scalar_text(base::Json(compact))}}, std::nullopt};
    write_file(home.studio_home() / "tauri.log", written(jwk, "\"", "\n  ") + "\n");
    const std::string report = report_with(frontend, probe);
    for (const auto& secret : jwk.secrets) {
      const testkit::KeyWindows windows({secret}, 16);
      EXPECT_EQ(windows.found_in(report), "") << report;
    }
    EXPECT_NE(report.find("\"kty\": \"" + kty + "\""), std::string::npos) << report;
    EXPECT_NE(report.find("\": \"<redacted private key>\""), std::string::npos) << report;
  }
}

// A pretty-printed key with its type first, as generators write it, cut between its lines below
// its "kty" line (a log's cut keeps the lines from there on): the private members left go, the
// public ones stay.
TEST(ReportKeyShapes, JsonWebKeysCutBelowTheirType) {
  testkit::TempHome home;
  std::mt19937 random(57);
  const std::vector<std::vector<std::pair<std::string, std::size_t>>> keys = {
      {{"kty", 0}, {"x", 43}, {"y", 43}, {"crv", 0}, {"d", 43}},
      {{"kty", 0}, {"k", 43}},
      {{"kty", 0}, {"k", 22}, {"alg", 0}},
      {{"kty", 0}, {"n", 342}, {"e", 4}, {"d", 342}, {"p", 171}, {"q", 171}, {"dp", 171}, {"dq", 171}, {"qi", 171}},
  };
  for (const auto& members : keys) {
    std::vector<std::string> lines{"{"};
    std::vector<std::string> secrets;
    std::vector<std::string> public_values;
    for (std::size_t i = 0; i < members.size(); ++i) {
      const auto& [name, length] = members[i];
      const std::string value = length == 0 ? (name == "kty" ? "EC" : "P-256") : random_base64url(random, length);
      const bool secret = name == "d" || name == "k" || name == "p" || name == "q" || name == "dp" || name == "dq" ||
                          name == "qi";
      (secret ? secrets : public_values).push_back(value);
      lines.push_back("  \"" + name + "\": \"" + value + "\"" + (i + 1 < members.size() ? "," : ""));
    }
    lines.push_back("}");
    for (std::size_t cut = 2; cut < lines.size(); ++cut) {
      SCOPED_TRACE(members.back().first + " cut at line " + std::to_string(cut));
      std::string log = std::string(kLogPrefix) + "[tail truncated]\n";
      for (std::size_t i = cut; i < lines.size(); ++i) log += lines[i] + "\n";
      log += std::string(kLogPrefix) + "next\n";
      write_file(home.studio_home() / "tauri.log", log);
      const std::string report = report_with();
      for (const auto& secret : secrets) EXPECT_EQ(report.find(secret.substr(0, 16)), std::string::npos) << report;
      for (const auto& value : public_values) {
        if (log.find(value) != std::string::npos && value.size() > 4) {
          EXPECT_NE(report.find(value), std::string::npos);
        }
      }
      EXPECT_NE(report.find("[backend] next\n"), std::string::npos);
    }
  }
}

// Smaller shapes, each through the whole report: a password given to sshpass goes; a mail's
// base64 image, prose quoting both boundaries, the text after a broken escape sequence stay; a
// right-to-left override is shown, not obeyed.
TEST(ReportKeyShapes, SmallerShapes) {
  std::mt19937 random(6);
  std::vector<std::string> image{"Content-Type: image/png", "Content-Transfer-Encoding: base64", ""};
  for (int i = 0; i < 6; ++i) image.push_back(testkit::random_base64(random, 76));
  image.push_back(testkit::random_base64(random, 30) + "==");
  struct Case {
    std::string name;
    std::vector<std::string> ui_lines;
    std::vector<std::string> shown;  // in the report, each as a line of the UI tail
    std::string gone;
  };
  const std::vector<Case> cases = {
      {"sshpass", {"sshpass -p 'Zq8!pass word' ssh deploy@10.0.0.2", "sshpass -pHunter2x9 scp a b"},
       {"sshpass -p '<redacted>' ssh deploy@10.0.0.2", "sshpass -p<redacted> scp a b"}, "Hunter2x9"},
      {"docker login", {"+ docker login -u ci -p Hunter2x9 registry.example.org"},
       {"+ docker login -u ci -p <redacted> registry.example.org"}, "Hunter2x9"},
      {"a mail's base64 image", image, image, ""},
      {"prose quoting the boundaries",
       {"Paste the key from -----BEGIN PRIVATE KEY-----", "to -----END PRIVATE KEY----- into the box.",
        "It runs from -----BEGIN RSA PRIVATE KEY----- to -----END RSA PRIVATE KEY----- in the file."},
       {"Paste the key from -----BEGIN PRIVATE KEY-----", "to -----END PRIVATE KEY----- into the box.",
        "It runs from -----BEGIN RSA PRIVATE KEY----- to -----END RSA PRIVATE KEY----- in the file."},
       ""},
      {"an OSC without its terminator", {"title\x1b]0;never ended, then the text"}, {"title\\x1b]0;never ended, then the text"}, ""},
      {"ESC space before a letter", {"a\x1b Hello", "b\x1b Fc"}, {"a\\x1b Hello", "bc"}, ""},
      {"a right-to-left override", {"invoice\u202Efdp.exe \u2066x\u2069"}, {"invoice\\u202efdp.exe \\u2066x\\u2069"},
       "\u202E"},
  };
  testkit::TempHome home;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrontendSupportSnapshot frontend;
    frontend.last_ui_log_lines = c.ui_lines;
    const std::string report = report_with(frontend);
    for (const auto& line : c.shown) EXPECT_NE(report.find("\n  " + line + "\n"), std::string::npos) << line << "\n" << report;
    if (!c.gone.empty()) {
      EXPECT_EQ(report.find(c.gone), std::string::npos) << report;
    }
  }
}

}  // namespace
}  // namespace rorer_edazuri::diagnostics::report
