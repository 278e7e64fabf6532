/*
 * Tests the text path from a child's pipe to what the shell shows and acts on. LineReader cuts the
 * byte stream into raw lines, read_output_line reduces a raw line to its display text and a
 * possible port, and is_successful_request_log recognises request records. Further tests check the
 * JSON login body, diagnostic truncation and escaping, and status texts. Apart from the reader
 * test, which needs a pipe and a writer thread, they call functions on fixed strings.
 */
#include "app/backend/output_lines.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "app/backend/backend_client.h"
#include "app/backend/desktop_auth.h"
#include "app/backend/owned_backend_verification.h"
#include "app/diagnostics/phase_log.h"
#include "app/diagnostics/state.h"
#include "base/json.h"
#include "support/temp_home.h"

namespace rorer_edazuri::process {
namespace {

TEST(OutputLines, RedrawsAndTrimming) {
  struct Case {
    std::string raw;
    std::string display;
  };
  // A carriage return redraws the line, so the last part with visible text wins: "100%" replaces
  // "10%" and "50%", while trailing blanks do not erase "word". The two invalid bytes become one
  // replacement character each.
  for (const auto& c : std::vector<Case>{
           {"10%\r50%\r100%\n", "100%"},
           {"word\r   \n", "word"},
           {" \r \n", " "},
           {"plain\r\n\r\n", "plain"},
           {"\n", ""},
           {"no line feed", "no line feed"},
           {"progress\rTAURI_PORT=5\r\n", "TAURI_PORT=5"},
           {"bad \xff\xfe bytes\n", "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes"},
       }) {
    EXPECT_EQ(read_output_line(c.raw, true).display, c.display) << c.raw;
  }
  // The second argument is true for stdout; false adds the stderr prefix and, as the next check
  // shows, turns off port detection.
  EXPECT_EQ(read_output_line("oops\n", false).ui, "[stderr] oops");
  EXPECT_EQ(read_output_line("TAURI_PORT=8765\n", false).port, std::nullopt) << "stderr announces nothing";
}

TEST(OutputLines, PortCandidates) {
  struct Case {
    std::string line;
    std::optional<std::uint16_t> port;
  };
  // A failed candidate does not end the search: "x" is skipped and the later 5 is found. 65535 is
  // the largest value accepted, and 0 passes as well. A non-ASCII digit after "12" rejects the
  // number instead of shortening it to 12.
  for (const auto& c : std::vector<Case>{
           {"INFO ready TAURI_PORT=8765 (http://127.0.0.1:8765)", 8765},
           {"TAURI_PORT=70000", std::nullopt},
           {"TAURI_PORT=", std::nullopt},
           {"TAURI_PORT=x then TAURI_PORT=5", 5},
           {"TAURI_PORT=0", 0},
           {"TAURI_PORT=65535", 65535},
           {"TAURI_PORT=\xD9\xA1\xD9\xA2", std::nullopt},  // Arabic-Indic digits
           {"TAURI_PORT=12\xD9\xA1", std::nullopt},
           {"TAURI_PORT=99999999999999999999", std::nullopt},
       }) {
    EXPECT_EQ(port_candidate(c.line), c.port) << c.line;
  }
  EXPECT_EQ(read_output_line("progress\rTAURI_PORT=7\r\n", true).port, 7);
  // The port was overwritten by a redraw, and only the text left on the line is searched.
  EXPECT_EQ(read_output_line("TAURI_PORT=7\rmore text\n", true).port, std::nullopt);
}

TEST(OutputLines, SuccessfulRequestRecords) {
  struct Case {
    std::string text;
    bool successful;
  };
  // The status must be a JSON integer, so 200.0 and "200" fail although they look like 200. Outer
  // blanks are allowed, other trailing text is not.
  for (const auto& c : std::vector<Case>{
           {R"(  {"event":"request_completed","status_code":204})", true},
           {R"({"event":"request_completed","status_code":200} )", true},
           {R"({"event":"request_completed","status_code":404})", false},
           {R"({"event":"request_completed","status_code":200.0})", false},
           {R"({"event":"request_completed","status_code":"200"})", false},
           {R"({"event":"request_completed","status_code":-200})", false},
           {R"({"event":"request_completed","status_code":200} trailing)", false},
           {R"({"event":"request_complete","status_code":200})", false},
           {R"({"event":"request_completed"})", false},
           {"not json", false},
       }) {
    EXPECT_EQ(is_successful_request_log(c.text), c.successful) << c.text;
  }
}

TEST(OutputLines, ReaderSplitsAtLineFeedsCapsLongLinesAndKeepsTheTail) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Ten bytes beyond the cap, so the line must be split into a full piece and a short rest.
  std::string big(kMaxLineBytes + 10, 'x');
  std::string data = "one\r\n\ntwo" + std::string("\n") + big + "\nlast";
  // Writing happens on its own thread because the data may exceed what the pipe holds, and a write
  // before any read could then block forever. Closing the end lets the reader see the end of
  // input.
  std::thread writer([&] {
    (void)!::write(fds[1], data.data(), data.size());
    ::close(fds[1]);
  });
  LineReader reader{base::UniqueFd(fds[0])};
  std::vector<std::string> lines;
  std::string line, error;
  while (reader.next(line, error) == LineReader::Status::Line) lines.push_back(line);
  writer.join();
  // The six are "one", the empty line, "two", the capped piece, its rest of ten x with the line
  // feed, and "last", which is delivered although no line feed ends it.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "one\r\n");
  EXPECT_EQ(lines[1], "\n");
  EXPECT_EQ(lines[3].size(), kMaxLineBytes);
  EXPECT_EQ(lines[4], "xxxxxxxxxx\n");
  EXPECT_EQ(lines[5], "last");
}

TEST(LoginBody, EscapesAsJson) {
  std::string secret = "q\"b\\n\nt\tc\x01 é";
  std::string body = backend_client::login_request_body(secret);
  EXPECT_EQ(body, "{\"secret\":\"q\\\"b\\\\n\\nt\\tc\\u0001 é\"}");
  EXPECT_EQ(base::parse_json_strict(body)->at("secret"), secret);
  EXPECT_EQ(backend_client::login_request_body(""), "{\"secret\":\"\"}");
}

TEST(Diagnostics, TruncationAndPrintablePhaseLogLines) {
  EXPECT_EQ(diagnostics::truncate_text("short", 10), "short");
  // The é takes bytes four and five, so a cut at 4 would split it; the text is cut back to "abc".
  EXPECT_EQ(diagnostics::truncate_text("abc\xC3\xA9z", 4), "abc [truncated]");
  EXPECT_EQ(diagnostics::phase_log::body_line(42, "stdout", "a\rb\r"), "[42][stdout] a\\rb\n");
  // The terminal title and bold sequences vanish completely, and the invalid last byte becomes a
  // replacement character.
  EXPECT_EQ(diagnostics::phase_log::body_line(1, "stdout", "\x1b]0;t\x07" "x\x1b[1my\xff"), "[1][stdout] xy\xEF\xBF\xBD\n");
}

TEST(StatusText, StandardReasonsAndUnknownCodes) {
  EXPECT_EQ(backend_client::status_text(404), "404 Not Found");
  EXPECT_EQ(backend_client::status_text(500), "500 Internal Server Error");
  EXPECT_EQ(backend_client::status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace rorer_edazuri::process
