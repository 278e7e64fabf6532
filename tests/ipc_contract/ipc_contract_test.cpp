// The IPC contract, the same on every back end: JSON and raw bodies, headers, errors, late
// answers, refusals of other frames, views and origins, events as the page receives them, and
// scripts run in a page.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "base/crypto.h"
#include "host/command_declaration.h"
#include "ipc_contract/page_side.h"

namespace rorer_edazuri::ipccontract {

// Computes what the page's script for the same Pattern sends. With offset 8 the first bytes are
// 255 and 30; a body wrongly taken from the start of the page's buffer would begin with 7.
std::string pattern_bytes(const Pattern& pattern) {
  std::string bytes(pattern.size, '\0');
  for (std::size_t j = 0; j < bytes.size(); ++j) bytes[j] = static_cast<char>(((j + pattern.offset) * 31 + 7) & 255);
  return bytes;
}

namespace {

using base::Json;
using host::CommandContext;
using host::CommandMode;
using host::CommandResult;

// Compared as a whole, so a change to the host's wording must be repeated here.
constexpr const char* kRefusal = "Vozev commands are only available to the main webview";
// How long "slow" waits for "release" before it gives up; far beyond what a loaded machine needs.
constexpr std::chrono::seconds kReleaseLimit{30};

// What the test commands share with the cases, from whatever thread a body runs on.
struct Commands {
  // Atomic because command bodies may run on several threads at once.
  std::atomic<int> bodies_run{0};
  std::mutex mutex;
  std::condition_variable released_signal;
  // Guarded by `mutex` and never set back: once "release" has run, a later "slow" in the same case
  // returns at once.
  bool released = false;

  // `port` is required and must fit 16 bits, so 70000 is refused before the body runs. `flag` may
  // be absent or null, and both leave it empty.
  struct TypedArgs {
    std::uint16_t port = 0;
    std::optional<bool> flag;
    static constexpr auto fields() {
      return std::tuple{host::arg("port", &TypedArgs::port), host::arg("flag", &TypedArgs::flag)};
    }
  };
  static CommandResult typed_body(CommandContext&, const TypedArgs& args) {
    return host::reply(Json{{"port", args.port}, {"flag", args.flag ? Json(*args.flag) : Json(nullptr)}});
  }

  // Declares the commands and supplies a body under each declared name; a command added to one
  // list needs its entry in the other.
  void configure(host::Builder& builder) {
    // Yields both the declaration and the body, which go into the contract and the body map
    // separately.
    auto typed = host::command("typed", CommandMode::sync, typed_body);
    auto contract = host::CommandContract::make({
        {"echo", CommandMode::sync},
        {"whoami", CommandMode::sync},
        // Declared with a typed record, which the body gets whole.
        typed.spec,
        {"digest", CommandMode::async, {}, true},
        {"bytes", CommandMode::sync},
        {"ordered", CommandMode::sync},
        {"fail", CommandMode::sync},
        {"panics", CommandMode::sync},
        {"later", CommandMode::async},
        {"forgotten", CommandMode::async},
        {"slow", CommandMode::blocking},
        {"release", CommandMode::sync},
    });
    ASSERT_TRUE(contract) << contract.error();
    host::CommandBodies bodies;
    // Wraps a body so that each run is counted. The wrapper keeps `this`, so the Commands object
    // must outlive the app that runs the bodies.
    auto counted = [this](host::CommandBody body) -> host::CommandBody {
      // Read before `body` is moved into the lambda below. The mark has to be carried over by
      // hand, because the new function would otherwise be registered as a plain body.
      const bool reads_own_args = body.reads_own_args();
      host::CommandBody::Function run = [this, body = std::move(body)](CommandContext& context) {
        // Counted before the body runs, so one that throws is counted too.
        ++bodies_run;
        return body(context);
      };
      return reads_own_args ? host::CommandBody::reading_own_args(std::move(run)) : host::CommandBody(std::move(run));
    };
    bodies["echo"] = counted([](CommandContext& context) -> CommandResult {
      // json() gives null for a raw payload, and the fixed text then shows which kind arrived.
      const auto* json = context.call().json();
      return host::reply(json ? *json : Json("a raw body"));
    });
    bodies["whoami"] = counted([](CommandContext& context) -> CommandResult {
      const auto& caller = context.caller();
      return host::reply(Json{{"webview", caller.webview_label},
                              {"window", caller.window_label},
                              {"topFrame", caller.top_frame},
                              {"origin", caller.origin}});
    });
    bodies["typed"] = counted(typed.body);
    bodies["digest"] = counted([](CommandContext& context) -> CommandResult {
      const auto* raw = context.call().raw();
      if (!raw) return base::err("expected raw bytes");
      // Looked up in lower case although the case sends "X-Vozev-Default-Name", so this also
      // checks that the case of header names does not matter.
      auto name = context.call().headers.get("x-vozev-default-name");
      return host::reply(Json{{"size", raw->bytes.size()},
                              {"sha256", base::to_hex(base::sha256(raw->bytes))},
                              {"name", name ? std::string(*name) : ""}});
    });
    // The explicit length is needed: the data starts with a zero byte, and a string built from the
    // pointer alone would be empty.
    bodies["bytes"] = counted([](CommandContext&) { return host::reply_bytes(std::string("\x00\x01\x02\xff", 4)); });
    bodies["ordered"] = counted([](CommandContext&) {
      base::OrderedJson record;
      // The keys are deliberately out of alphabetical order, so a step that sorts them shows up in
      // the answer.
      record["zone"] = 1;
      record["alpha"] = "two";
      record["middle"] = nullptr;
      return host::reply_ordered(record);
    });
    bodies["fail"] = counted(
        [](CommandContext&) -> CommandResult { return base::err("The disk is full. Free some space and try again."); });
    // Unlike "fail", this throws. The page must get a general message, without the exception's own
    // text.
    bodies["panics"] = counted([](CommandContext&) -> CommandResult { throw std::runtime_error("a bug"); });
    bodies["later"] = counted([](CommandContext& context) {
      // Answered from another thread, after the body (and the door) returned.
      context.app().spawn_blocking([responder = context.responder()] { responder.resolve("done later"); });
      return host::deferred();
    });
    // Takes the call over and lets it go unanswered.
    bodies["forgotten"] = counted([](CommandContext&) { return host::deferred(); });
    bodies["slow"] = counted([this](CommandContext&) -> CommandResult {
      std::unique_lock<std::mutex> lock(mutex);
      // Testing `released` inside the wait covers a "release" that ran first as well as spurious
      // wake-ups. The wait gives up the mutex, without which "release" could not set the flag.
      if (!released_signal.wait_for(lock, kReleaseLimit, [this] { return released; })) {
        return base::err("the release never came");
      }
      return host::reply("released");
    });
    bodies["release"] = counted([this](CommandContext&) {
      {
        // Setting the flag under the mutex keeps the change from falling between the waiter's test
        // and its sleep, where the notification would be lost. The lock ends before notify_all so
        // that the woken thread can take it.
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
      }
      released_signal.notify_all();
      return host::reply("opened");
    });
    builder.commands(std::move(contract).value(), std::move(bodies));
  }
};

// GoogleTest makes a new fixture for each case and back end, so the counter and the release flag
// start fresh.
class IpcContract : public ::testing::TestWithParam<BackEnd> {
 protected:
  // The configuring function runs inside run(), before the scenario, and the bodies keep pointing
  // at `commands`, which lasts as long as the fixture.
  void play(const Scenario& scenario) {
    GetParam().run([this](host::Builder& builder) { commands.configure(builder); }, scenario);
  }
  Commands commands;
};

PageAnswer json_answer(std::string text) { return {PageAnswer::Kind::json, std::move(text)}; }
PageAnswer error_answer(std::string text) { return {PageAnswer::Kind::error, std::move(text)}; }

void expect_answer(const PageAnswer& got, const PageAnswer& want, const std::string& what) {
  // Prints the text on a wrong kind, since an unexpected error usually explains itself there.
  EXPECT_EQ(got.kind, want.kind) << what << ": " << got.text;
  EXPECT_EQ(got.text, want.text) << what;
}

// Text that does not parse comes back as a string value, so the caller's comparison fails with the
// text in view instead of throwing.
Json parsed(const PageAnswer& answer) {
  EXPECT_EQ(answer.kind, PageAnswer::Kind::json) << answer.text;
  auto value = base::parse_json(answer.text);
  return value ? *value : Json("not JSON: " + answer.text);
}

TEST_P(IpcContract, JsonBodiesTravelBothWaysUnchanged) {
  play([](PageSide& page) {
    // Covers non-ASCII text, a line separator, quotes, a backslash and empty containers, which
    // break easily when a value passes through a script or a second round of quoting.
    const Json text_and_lists{{"port", 8888}, {"text", "grüße \u2028 \"quoted\" \\"}, {"list", {1, nullptr, false}},
                              {"nested", {{"empty", Json::object()}, {"none", Json::array()}}}};
    EXPECT_EQ(parsed(page.call({"echo", text_and_lists})), text_and_lists);
    EXPECT_EQ(parsed(page.call({"echo", Json::array({1, "two"})})), Json::array({1, "two"}));
    EXPECT_EQ(parsed(page.call({"echo"})), Json::object()) << "a call without arguments sends an empty object";
    // The caller is who the request came from, as the back end saw it.
    EXPECT_EQ(parsed(page.call({"whoami"})),
              (Json{{"webview", "main"}, {"window", "main"}, {"topFrame", true}, {"origin", "brix://localhost"}}));
    // Optional arguments: absent and null are the same.
    EXPECT_EQ(parsed(page.call({"typed", Json{{"port", 1}, {"flag", nullptr}}})), (Json{{"port", 1}, {"flag", nullptr}}));
    // 65535 is the largest port that fits, and the undeclared key "extra" is ignored, not refused.
    EXPECT_EQ(parsed(page.call({"typed", Json{{"port", 65535}, {"flag", true}, {"extra", 1}}})),
              (Json{{"port", 65535}, {"flag", true}}));
  });
}

TEST_P(IpcContract, RawBodiesArriveWholeWithTheirHeaders) {
  play([](PageSide& page) {
    // 8 MiB, taken from 8 bytes into the page's buffer where a page makes the call. The expected
    // digest comes from pattern_bytes, not from the page, so lost, moved or added bytes all change
    // the result.
    const Pattern chunk{8 * 1024 * 1024, 8};
    auto digest = parsed(page.call({"digest", chunk, {{"X-Vozev-Default-Name", "cmVwb3J0LnR4dA%3D%3D"}}}));
    EXPECT_EQ(digest, (Json{{"size", chunk.size},
                            {"sha256", base::to_hex(base::sha256(pattern_bytes(chunk)))},
                            {"name", "cmVwb3J0LnR4dA%3D%3D"}}));
    // An empty raw body must still arrive as raw: were it taken for a call without a body,
    // "digest" would answer with its error.
    EXPECT_EQ(parsed(page.call({"digest", RawBytes{}})),
              (Json{{"size", 0}, {"sha256", base::to_hex(base::sha256(""))}, {"name", ""}}));
    expect_answer(page.call({"bytes"}), {PageAnswer::Kind::bytes, std::string("\x00\x01\x02\xff", 4)}, "bytes");
  });
}

TEST_P(IpcContract, ErrorsReachThePageAsTheirText) {
  play([](PageSide& page) {
    struct Case {
      PageCall call;
      std::string error;
    };
    // The rows cover an error from a body, unknown names (command names are case-sensitive), an
    // exception, arguments that are missing, too large or of the wrong type, and a body of the
    // wrong kind for the command.
    const Case cases[] = {
        {{"fail"}, "The disk is full. Free some space and try again."},
        {{"no_such_command"}, "Command no_such_command not found"},
        {{"Echo"}, "Command Echo not found"},
        {{"panics"}, "The command panics failed unexpectedly."},
        {{"typed", Json::object()}, "invalid args `port` for command `typed`: command typed missing required key port"},
        {{"typed", Json{{"port", 70000}}},
         "invalid args `port` for command `typed`: invalid value: integer `70000`, expected u16"},
        {{"typed", Json{{"port", 1}, {"flag", "yes"}}},
         "invalid args `flag` for command `typed`: invalid type: string \"yes\", expected a boolean"},
        {{"typed", RawBytes{"\x01"}},
         "invalid args `port` for command `typed`: command typed expected a value for key port but the IPC call "
         "used a bytes payload"},
        {{"digest", Json{{"bytes", "not really"}}}, "expected raw bytes"},
    };
    for (const auto& c : cases) expect_answer(page.call(c.call), error_answer(c.error), c.call.name);
  });
}

TEST_P(IpcContract, AnOrderedAnswerKeepsItsKeyOrder) {
  play([](PageSide& page) {
    // Compares the text itself, because comparing parsed objects would not notice a changed order
    // of keys.
    expect_answer(page.call({"ordered"}), json_answer(R"({"zone":1,"alpha":"two","middle":null})"), "ordered");
  });
}

TEST_P(IpcContract, LateAnswersArriveAndNoCallWaitsForever) {
  play([](PageSide& page) {
    expect_answer(page.call({"later"}), json_answer("\"done later\""), "later");
    // "forgotten" takes no responder and never answers, so the host has to end the call with an
    // error, or the page would wait without end.
    expect_answer(page.call({"forgotten"}), error_answer("The command forgotten ended without an answer."),
                  "forgotten");
    // The door never waits for a running command: "release" is served while "slow" waits for it.
    auto answers = page.call_together({{"slow"}, {"release"}});
    // Stops here on a wrong count, because the next lines index the answers.
    ASSERT_EQ(answers.size(), 2u);
    expect_answer(answers[0], json_answer("\"released\""), "slow");
    expect_answer(answers[1], json_answer("\"opened\""), "release");
  });
}

TEST_P(IpcContract, OtherFramesViewsAndOriginsAreRefusedBeforeAnyBody) {
  play([this](PageSide& page) {
    // Taken before the refused calls, so the later comparison shows that none of them reached a
    // body.
    const int before = commands.bodies_run.load();
    for (auto from : {From::iframe, From::child_view, From::foreign_page}) {
      // Where no other view can show the app's pages, its calls are the foreign page's case.
      if (from == From::child_view && !page.other_views_show_app_pages()) continue;
      // The unknown command must get the same refusal as the known one, which proves that the
      // caller is checked before the name is looked up.
      for (const char* name : {"echo", "no_such_command"}) {
        auto answer = page.call({name, Json{{"port", 8888}}}, from);
        EXPECT_EQ(answer.kind, PageAnswer::Kind::error) << name << " from " << static_cast<int>(from);
        // A page of another origin may be stopped before the application sees it at all.
        if (from != From::foreign_page) {
          EXPECT_EQ(answer.text, kRefusal) << name << " from " << static_cast<int>(from);
        }
      }
    }
    EXPECT_EQ(commands.bodies_run.load(), before) << "a refused call ran a command";
    // The main page is still served.
    EXPECT_EQ(parsed(page.call({"echo", Json{{"after", true}}})), (Json{{"after", true}}));
  });
}

TEST_P(IpcContract, EventsReachThePageAsWritten) {
  play([](PageSide& page) {
    // Both listeners are registered before the first emit, as a real page hears only what comes
    // after its registration.
    page.listen("server-log");
    page.listen("desktop-update-download");
    page.app().emit("server-log", "INFO: Uvicorn running on http://127.0.0.1:8888");
    base::OrderedJson progress;
    progress["version"] = "2026.10.12";
    progress["downloaded"] = 524288;
    progress["total"] = nullptr;
    page.app().emit_ordered("desktop-update-download", progress);
    // This value is a plain Json, whose keys are sorted: "line" is written first here, but the
    // page receives "at" first. The ordered record above keeps the order in which it was filled.
    page.app().emit_to("main", "server-log", Json{{"line", "to main"}, {"at", 2}});
    EXPECT_EQ(page.heard("desktop-update-download", 1),
              std::vector<std::string>{R"({"version":"2026.10.12","downloaded":524288,"total":null})"});
    // Two texts are expected, in the order of sending: the broadcast first, then the event
    // addressed to "main".
    EXPECT_EQ(page.heard("server-log", 2),
              (std::vector<std::string>{R"("INFO: Uvicorn running on http://127.0.0.1:8888")",
                                        R"({"at":2,"line":"to main"})"}));
  });
}

TEST_P(IpcContract, ScriptsInAPageAnswerWhatTheyReturn) {
  play([](PageSide& page) {
    EXPECT_EQ(page.eval("1 + 2").value_or(Json("failed")), 3);
    EXPECT_EQ(page.eval("({b: [true, null, 'x'], a: {c: 1.5}})").value_or(Json("failed")),
              (Json{{"b", {true, nullptr, "x"}}, {"a", {{"c", 1.5}}}}));
    // JSON has no undefined, so it arrives as null.
    EXPECT_EQ(page.eval("undefined").value_or(Json("failed")), nullptr);
    // A page keeps its globals from one script to the next.
    ASSERT_TRUE(page.eval("var kept = 41; null"));
    EXPECT_EQ(page.eval("kept + 1").value_or(Json("failed")), 42);
    // A throw is a statement, so the script cannot be treated as a mere expression. Only the start
    // of the message is compared, as the rest may differ between script engines.
    auto thrown = page.eval("throw new Error('boom')");
    ASSERT_FALSE(thrown);
    EXPECT_TRUE(thrown.error().starts_with("The page's script failed: ")) << thrown.error();
  });
}

// GoogleTest builds the test names from these, so each back end's name must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(BackEnds, IpcContract, ::testing::ValuesIn(all_back_ends()),
                         [](const ::testing::TestParamInfo<BackEnd>& info) { return info.param.name; });

}  // namespace
}  // namespace rorer_edazuri::ipccontract
