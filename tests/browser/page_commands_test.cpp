// The tab tools that run the front end's code in a page: annotate, agent, bounded evaluation and
// find. On the headless back end the page's side is scripted: these tests hold the shell's
// checks, what reaches the page, how the page's answer comes back and the time limits.

#include <gtest/gtest.h>

#include <future>

#include "app/browser/page_commands.h"
#include "app/browser/page_script.h"
#include "app/browser/view_hooks.h"
#include "browser/browser_fixture.h"

namespace rorer_edazuri {
namespace {

using base::Json;
using host::IpcAnswer;
using testkit::error_of;
namespace bw = browser_webview;

// Drives the tab commands against one tab, "t", whose page side is a callback: it records each
// command script and returns whatever `answer_` holds at that moment. A test sets the answer with
// `page_answers`, sends a command through `call`, then reads `scripts()` to see what reached the
// page. An answer left from one step stays in force for the next, so set it before each command
// that depends on it.
class PageCommandsTest : public testkit::BrowserFixture {
 protected:
  // GoogleTest skips the test body when an ASSERT fails here, so no test runs without its tab. The
  // page callback is installed after the tab is made, so scripts run during creation are not
  // recorded.
  void SetUp() override {
    BrowserFixture::SetUp();
    ASSERT_TRUE(create("t", "https://example.com/"));
    // The page answers every command script with `answer_`; the history script of loads is left out.
    headless("t")->script_page([this](const std::string& script, const std::string&) -> std::optional<base::Result<Json>> {
      // Answered with null and not recorded, so `scripts().size()` counts command scripts only;
      // the tests compare that count exactly.
      if (script == bw::kNavigationStateScript) return Json(nullptr);
      std::lock_guard<std::mutex> lock(mutex_);
      scripts_.push_back(script);
      return answer_;
    });
  }
  // Returns a copy made under the lock, so a test can inspect it while the page callback may still
  // append.
  std::vector<std::string> scripts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return scripts_;
  }
  // `nullopt` stands for a page that never answers: the command then waits until its time limit or
  // until its tab closes.
  void page_answers(std::optional<base::Result<Json>> answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = std::move(answer);
  }
  // The answer's JSON text, or "error: " and its text.
  std::string call(const char* command, Json args) {
    // Blocks until the command is answered, so a page that stays silent holds the test up for the
    // command's whole time limit.
    auto answer = driver_->invoke(command, std::move(args));
    return answer.kind == IpcAnswer::Kind::error ? "error: " + answer.error : answer.json_text();
  }

  // Guards both `scripts_` and `answer_`, which the page callback and the test body share.
  std::mutex mutex_;
  std::vector<std::string> scripts_;
  // A JSON string holding JSON text, not an object: the page hands its answer over as text and the
  // shell checks that it parses.
  std::optional<base::Result<Json>> answer_ = Json(R"({"installed":true,"events":[]})");
};

// Strict means exact variant names, exact types and the full u32 range; fields a variant does not
// use are let through, as `color` is with `poll`.
TEST(AnnotateCommandReader, ReadsTheSixVariantsStrictly) {
  using Reader = host::ArgReader<bw::AnnotateCommand>;
  struct Case {
    const char* json;
    const char* error;  // empty: read
  };
  // An empty `code` and an empty `numbers` list are accepted, while a missing field and a null one
  // give different errors. The id bounds sit on both sides of the u32 limit: 4294967295 is read,
  // 4294967296 is refused.
  const Case cases[] = {
      {R"({"command":"poll","color":"red"})", ""},
      {R"({"command":"install","code":""})", ""},
      {R"({"command":"forget","id":4294967295})", ""},
      {R"({"command":"number","numbers":[]})", ""},
      {R"({"command":"forget","id":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"command":"forget","id":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"command":"forget","id":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"command":"forget","id":"7"})", "invalid type: string \"7\", expected u32"},
      {R"({"command":"number","numbers":[[1,2,3]]})", "invalid length 3, expected a tuple of size 2"},
      {R"({"command":"number","numbers":[[1,-2]]})", "invalid value: integer `-2`, expected u32"},
      {R"({"command":"number","numbers":{}})", "invalid type: map, expected a sequence"},
      {R"({"command":"start"})", "missing field `color`"},
      {R"({"command":"start","color":null})", "invalid type: null, expected a string"},
      {R"({"command":"install"})", "missing field `code`"},
      {R"({"color":"red"})", "missing field `command`"},
      {R"({"command":7})", "invalid type: integer `7`, expected variant identifier"},
      {R"({"command":"Start","color":"red"})",
       "unknown variant `Start`, expected one of `install`, `start`, `stop`, `forget`, `number`, `poll`"},
      {R"({"command":"POLL"})", "unknown variant `POLL`, expected one of `install`, `start`, `stop`, `forget`, `number`, `poll`"},
  };
  for (const auto& c : cases) {
    auto read = Reader::read(Json::parse(c.json));
    EXPECT_EQ(read ? "" : read.error(), c.error) << c.json;
  }
  // An empty error alone would not show that the largest id keeps its value, so it is read back
  // here.
  auto forget = Reader::read(Json::parse(R"({"command":"forget","id":4294967295})"));
  EXPECT_EQ(std::get<bw::annotate::Forget>(*forget).id, 4294967295u);
}

TEST(PageCommandScripts, WhatReachesThePage) {
  // The colour's first 64 characters, never a split character; the first 500 pairs in order.
  std::string euros;
  // Each euro sign takes three bytes in UTF-8, so this is 100 characters in 300 bytes.
  for (int i = 0; i < 100; ++i) euros += "\xe2\x82\xac";
  // 64 characters are 192 bytes here. A cut at 64 bytes would keep 21 signs and one stray byte of
  // the next.
  EXPECT_EQ(Json::parse(bw::annotate_page_command(bw::annotate::Start{euros}))["color"], euros.substr(0, 3 * 64));
  EXPECT_EQ(Json::parse(bw::annotate_page_command(bw::annotate::Start{std::string(100, 'c')}))["color"], std::string(64, 'c'));
  bw::annotate::Number number;
  // The second number counts down from the u32 maximum, so each pair is distinct and too large for
  // a signed 32-bit integer. Pair 499, the last one kept, holds 4294967295 - 499 = 4294966796.
  for (std::uint32_t i = 0; i < 750; ++i) number.numbers.push_back({i, 4294967295u - i});
  auto numbers = Json::parse(bw::annotate_page_command(number))["numbers"];
  ASSERT_EQ(numbers.size(), 500u);
  EXPECT_EQ(numbers[499], Json::parse("[499,4294966796]"));
  EXPECT_EQ(bw::annotate_page_command(bw::annotate::Forget{7}), R"({"command":"forget","id":7})");
  // The command JSON names the variant only; the code is not copied into it.
  EXPECT_EQ(bw::annotate_page_command(bw::annotate::Install{"code"}), R"({"command":"install"})");

  // Placeholders inside inserted texts stay as they are; each placeholder is filled once.
  auto script = bw::annotate_script(bw::annotate::Start{"__CODE__"});
  ASSERT_TRUE(script);
  EXPECT_NE(script->find(R"({"color":"__CODE__","command":"start"})"), std::string::npos);
  EXPECT_EQ(script->find("__COMMAND__"), std::string::npos);
  // The document ref comes first in this call, but the page's `evaluate` takes the script id
  // first. The code stands on lines of its own, so a trailing `//` comment in it cannot swallow
  // the closing brace.
  auto eval = bw::eval_script("r1", "id", "return '__DOC__ __CODE__ __ID__';");
  ASSERT_TRUE(eval);
  EXPECT_NE(eval->find("evaluate(\"id\", \"r1\", async () => {\nreturn '__DOC__ __CODE__ __ID__';\n})"), std::string::npos);
  EXPECT_NE(eval->find("agent.owns(\"r1\") !== true"), std::string::npos);
  // Two values for one placeholder: the second finds nothing left to fill, and the whole splice
  // fails instead of returning a partly filled script.
  EXPECT_EQ(bw::splice_template("a __X__ b", {{"__X__", "1"}, {"__X__", "2"}}), std::nullopt);
  // The search goes on after the inserted text, so the second value fills the template's own
  // second placeholder and not the one just inserted.
  EXPECT_EQ(bw::splice_template("__X____X__", {{"__X__", "__X__"}, {"__X__", "2"}}), "__X__2");

  // The query as a JSON string literal; the direction as a word.
  auto find = bw::find_script("say \"hi\"\\\n", true);
  ASSERT_TRUE(find);
  EXPECT_NE(find->find(R"(window.find("say \"hi\"\\\n", false, true, true, false, false, false))"), std::string::npos);
}

TEST_F(PageCommandsTest, SizesAndShapesAreCheckedInOrderBeforeThePage) {
  // The limit applies to the serialized command, wrapper included. The empty form takes 31 bytes,
  // which leaves 65505 for the padding; one more letter is refused in the table below.
  const std::string op_key_pad = [] {
    // {"install":false,"op":{"k":"<pad>"}} of exactly 65536 bytes.
    const auto empty = base::dump_json(Json{{"install", false}, {"op", {{"k", ""}}}}).size();
    return std::string(bw::kMaxAgentCommandBytes - empty, 'p');
  }();
  // 400 characters but 1200 bytes: the find limit of 1000 counts bytes, so this query is refused.
  std::string threes;
  for (int i = 0; i < 400; ++i) threes += "\xe2\x82\xac";
  const std::string ok = R"({"installed":true,"events":[]})";
  struct Case {
    const char* command;
    Json args;
    std::string answer;  // the page's answer, or the refusal (then the page is not touched)
  };
  const Json annotate_install = {{"command", "install"}};
  // Several rows break more than one rule to pin the order of checks: tab first, then document
  // ref, script id and code size for an evaluation. Size limits are tried at the last accepted
  // length and one past it. Find differs in that an unusable query answers `false`, not an error.
  const Case cases[] = {
      {"browser_view_annotate", {{"tabId", "t"}, {"command", {{"command", "install"}, {"code", std::string(262144, 'x')}}}}, ok},
      {"browser_view_annotate", {{"tabId", "t"}, {"command", {{"command", "install"}, {"code", std::string(262145, 'x')}}}},
       "error: annotate code too large"},
      {"browser_view_annotate", {{"tabId", "nope"}, {"command", {{"command", "install"}, {"code", std::string(262145, 'x')}}}},
       "error: no such tab"},
      {"browser_view_annotate", {{"tabId", "t"}, {"command", {{"command", "Start"}}}},
       "error: invalid args `command` for command `browser_view_annotate`: unknown variant `Start`, expected one of "
       "`install`, `start`, `stop`, `forget`, `number`, `poll`"},
      {"browser_view_agent", {{"tabId", "t"}, {"command", {{"op", Json::object()}, {"code", std::string(262144, 'x')}}}}, ok},
      {"browser_view_agent", {{"tabId", "t"}, {"command", {{"op", Json::object()}, {"code", std::string(262145, 'x')}}}},
       "error: agent code too large"},
      {"browser_view_agent", {{"tabId", "t"}, {"command", {{"op", {{"k", op_key_pad}}}, {"code", ""}}}}, ok},
      {"browser_view_agent", {{"tabId", "t"}, {"command", {{"op", {{"k", op_key_pad + "p"}}}, {"code", nullptr}}}},
       "error: agent command too large"},
      {"browser_view_agent", {{"tabId", "t"}, {"command", {{"op", Json::array()}}}},
       "error: invalid args `command` for command `browser_view_agent`: invalid type: sequence, expected a map"},
      {"browser_view_agent", {{"tabId", "t"}, {"command", {{"code", "x"}}}},
       "error: invalid args `command` for command `browser_view_agent`: missing field `op`"},
      {"browser_view_eval", {{"tabId", "t"}, {"id", std::string(64, 'i')}, {"doc", "r1"}, {"code", std::string(32000, 'c')}}, ok},
      {"browser_view_eval", {{"tabId", "t"}, {"id", "i"}, {"doc", "r123456789012345"}, {"code", ""}}, ok},
      {"browser_view_eval", {{"tabId", "t"}, {"id", "i"}, {"doc", "r1"}, {"code", std::string(32001, 'c')}},
       "error: script too large"},
      {"browser_view_eval", {{"tabId", "t"}, {"id", std::string(65, 'i')}, {"doc", "r1"}, {"code", std::string(32001, 'c')}},
       "error: bad script id"},
      {"browser_view_eval", {{"tabId", "t"}, {"id", "a.b"}, {"doc", "r"}, {"code", std::string(32001, 'c')}},
       "error: bad document ref"},
      {"browser_view_eval", {{"tabId", "nope"}, {"id", "a.b"}, {"doc", "r"}, {"code", ""}}, "error: no such tab"},
      {"browser_view_find", {{"tabId", "t"}, {"query", std::string(1000, 'q')}, {"backwards", false}}, "true"},
      {"browser_view_find", {{"tabId", "t"}, {"query", std::string(1001, 'q')}, {"backwards", false}}, "false"},
      {"browser_view_find", {{"tabId", "t"}, {"query", threes}, {"backwards", true}}, "false"},
      {"browser_view_find", {{"tabId", "bad id"}, {"query", ""}, {"backwards", true}}, "false"},
      {"browser_view_find", {{"tabId", "nope"}, {"query", "q"}, {"backwards", true}}, "error: no such tab"},
  };
  for (const auto& c : cases) {
    // The page is ready to answer even in the refused rows, so a refusal can only come from the
    // shell. Find expects a boolean from the page, the other commands a text.
    page_answers(c.answer == "true" ? Json(true) : Json(ok));
    const auto before = scripts().size();
    EXPECT_EQ(call(c.command, c.args), c.answer) << c.command << " " << c.args.dump().substr(0, 120);
    // A refused command must leave the count as it was; an accepted one adds exactly one script.
    const bool reached = c.answer == ok || c.answer == "true";
    EXPECT_EQ(scripts().size(), before + (reached ? 1 : 0)) << c.command << " " << c.args.dump().substr(0, 120);
  }

  // Document references and script ids on their own.
  for (const char* doc : {"r1", "r123456789012345"}) EXPECT_TRUE(bw::is_document_ref(doc)) << doc;
  // A ref is a lowercase `r` and 1 to 15 ASCII digits: sixteen digits are too many, and a digit
  // from another script does not count.
  for (const char* doc : {"r", "r1234567890123456", "R1", "r1a", "r\xd9\xa1", "", "x1"}) EXPECT_FALSE(bw::is_document_ref(doc)) << doc;
  // Ids are 1 to 64 characters long; letters, digits, `-` and `_` pass, a dot or a space does not.
  for (std::string id : {std::string(64, 'a'), std::string("A-z_9")}) EXPECT_TRUE(bw::is_script_id(id)) << id;
  for (std::string id : {std::string(), std::string(65, 'a'), std::string("a.b"), std::string("a b")}) {
    EXPECT_FALSE(bw::is_script_id(id)) << id;
  }
}

TEST_F(PageCommandsTest, ThePagesAnswerComesBackOrTheLimitAnswers) {
  const Json annotate = {{"tabId", "t"}, {"command", {{"command", "poll"}}}};
  page_answers(Json(R"({"installed":true,"events":[{"type":"annotate","event":"rects"}]})"));
  // The page's text reaches the front end as the page wrote it.
  EXPECT_EQ(call("browser_view_annotate", annotate), R"({"installed":true,"events":[{"type":"annotate","event":"rects"}]})");
  EXPECT_NE(scripts().back().find(R"(const command = {"command":"poll"};)"), std::string::npos);
  // A valid JSON string whose content is not JSON: the parser's own message becomes the command's
  // error.
  page_answers(Json("not json"));
  const auto not_json = call("browser_view_annotate", annotate);
  EXPECT_EQ(not_json, "error: syntax error while parsing value - invalid literal; last read: 'no' at line 1 column 2");
  page_answers(Json(nullptr));  // a method that threw: no answer text
  EXPECT_EQ(call("browser_view_agent", {{"tabId", "t"}, {"command", {{"op", Json::object()}}}}),
            "error: invalid type: null, expected a string at line 1 column 4");

  // A page that never answers: every command gives its time-out answer.
  base::ScopedTimeLimit quick(bw::kPageScriptLimit, std::chrono::milliseconds(50));
  page_answers(std::nullopt);
  const std::pair<const char*, Json> calls[] = {
      {"browser_view_annotate", annotate},
      {"browser_view_agent", {{"tabId", "t"}, {"command", {{"op", Json::object()}, {"code", "x"}}}}},
      {"browser_view_eval", {{"tabId", "t"}, {"id", "i"}, {"doc", "r1"}, {"code", "return 1"}}},
  };
  for (const auto& [command, args] : calls) EXPECT_EQ(call(command, args), "error: page did not answer") << command;
  // Find reports a time-out as "not found" instead of an error.
  EXPECT_EQ(call("browser_view_find", {{"tabId", "t"}, {"query", "q"}, {"backwards", false}}), "false");
}

// Waiting for a page must not occupy a thread, or a few stuck pages would block every other
// command.
TEST_F(PageCommandsTest, PagesThatNeverAnswerHoldNoRuntimeThread) {
  page_answers(std::nullopt);
  // More waiting scripts than the runtime has threads.
  std::vector<std::future<IpcAnswer>> waiting;
  for (int i = 0; i < 8; ++i) {
    waiting.push_back(driver_->invoke_async("browser_view_agent", Json{{"tabId", "t"}, {"command", {{"op", Json::object()}}}}));
  }
  // All eight scripts must have reached the page first; otherwise the commands below could be
  // served before the waits begin.
  ASSERT_TRUE(testkit::eventually([&] { return scripts().size() == 8; }));
  // A synchronous and an asynchronous command still answer.
  EXPECT_EQ(error_of(driver_->invoke("browser_view_zoom", Json{{"tabId", "t"}, {"zoom", 2}})), "");
  EXPECT_EQ(error_of(driver_->invoke("browser_view_show", Json{{"tabId", nullptr}})), "");
  // A zero wait only polls: the eight calls are still open, so the two commands above were served
  // alongside them.
  for (auto& future : waiting) EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // Closing the tab lets go of the page's callbacks: every waiting call is answered at once.
  ASSERT_EQ(error_of(driver_->invoke("browser_view_close", Json{{"tabId", "t"}})), "");
  for (auto& future : waiting) {
    // Checked with ASSERT because `get()` below would block forever on a call that was never
    // answered.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // This text, and not "page did not answer", shows that closing the tab ended the wait and not
    // the time limit.
    EXPECT_EQ(future.get().error, "channel closed");
  }
}

}  // namespace
}  // namespace rorer_edazuri
