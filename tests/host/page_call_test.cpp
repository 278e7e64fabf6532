/*
 * Checks the path of a page's call that arrives as text, from splitting it into fields to encoding
 * the answer. The first tests take the steps singly: reading the message, its headers and its
 * arguments, and settling the caller. A later test runs them together through page_message_call,
 * which gives either a CallRefusal or an IpcCall. The caller is settled before the contents count,
 * so a message with the wrong frame token goes on as a call from elsewhere, without its headers or
 * arguments.
 */
#include "host/page_call.h"

#include <gtest/gtest.h>

#include "host/app.h"

namespace rorer_edazuri::host {
namespace {

TEST(PageMessage, ReadsEveryFieldAndKeepsTheArgumentsWhole) {
  // The command is URI-encoded by the bridge; the arguments come last and may hold line breaks.
  const std::string text = "brix://localhost\n0a1b\nplugin%3Aevent%7Cemit\n{\"x-vozev-ask\":\"1\"}\n{\"a\":\"one\ntwo\"}";
  // The first four line breaks separate the fields, and the fifth field keeps its own. In the
  // command, %3A becomes a colon and %7C a bar.
  auto message = read_page_message(text);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->origin, "brix://localhost");
  EXPECT_EQ(message->frame_token, "0a1b");
  EXPECT_EQ(message->command, "plugin:event|emit");
  EXPECT_EQ(message->headers_text, "{\"x-vozev-ask\":\"1\"}");
  EXPECT_EQ(message->arguments_text, "{\"a\":\"one\ntwo\"}");

  // Each of these has fewer than four line breaks. The last has three and differs from the
  // accepted message below by the break after its headers.
  for (const char* broken : {"", "brix://localhost", "brix://localhost\ntoken\necho", "brix://localhost\ntoken\necho\n{}"}) {
    EXPECT_FALSE(read_page_message(broken)) << broken;
  }
  // Nothing after the headers is an empty argument text, read as an empty object.
  auto bare = read_page_message("brix://localhost\nt\necho\n{}\n");
  ASSERT_TRUE(bare);
  // A failure would turn into null here, which differs from an empty object, so the comparison
  // fails instead of reading a missing value.
  EXPECT_EQ(call_arguments("echo", bare->arguments_text).value_or(nullptr), base::Json::object());
}

TEST(PageMessage, HeadersAreAnObjectOfTexts) {
  auto headers = page_message_headers(R"({"X-Vozev-Default-Name":"cmVwb3J0","x-vozev-ask":"1"})");
  ASSERT_TRUE(headers) << headers.error();
  EXPECT_EQ(headers->get("x-vozev-default-name").value_or(""), "cmVwb3J0");
  EXPECT_EQ(headers->get("X-VOZEV-ASK").value_or(""), "1");
  // Values that are not texts are refused, not converted: the number 1 does not become "1".
  for (const char* bad : {"[]", "not json", R"({"x":1})", R"({"x":null})"}) EXPECT_FALSE(page_message_headers(bad)) << bad;
}

TEST(PageCall, OnlyOurViewsOnTheAppOriginMayCall) {
  struct Case {
    bool known_view;
    std::string origin;
    bool listening;
    bool refused;
  };
  const Case cases[] = {
      {true, std::string(kAppOrigin), true, false},
      {false, std::string(kAppOrigin), true, true},
      {true, "https://example.com", true, true},
      {true, "brix://localhost.example.com", true, true},
      {true, "", true, true},
      {true, std::string(kAppOrigin), false, true},
  };
  for (const auto& c : cases) {
    auto refusal = refuse_caller(c.known_view, c.origin, c.listening);
    EXPECT_EQ(refusal.has_value(), c.refused) << c.origin;
    if (refusal) {
      // Whatever the reason, the status and text are the same, so the page does not learn which
      // condition failed.
      EXPECT_EQ(refusal->status, 403);
      EXPECT_EQ(refusal->text, kPageMayNotCall);
    }
  }
}

TEST(PageCall, TheFrameTokenNeverReachesTheApplication) {
  // The token header is sent twice in different letter case. Dropping one of them would leave the
  // other for the lookup below to find.
  IpcHeaders headers{{"X-Brix-Frame", "secret"}, {"x-vozev-source", "tab"}, {"x-brix-frame", "again"}};
  auto call = page_call("echo", CallerInfo{"main", "main", true, std::string(kAppOrigin)}, headers);
  EXPECT_EQ(call.name, "echo");
  EXPECT_FALSE(call.headers.get(kFrameTokenHeader));
  EXPECT_EQ(call.headers.get("x-vozev-source").value_or(""), "tab");
  ASSERT_TRUE(call.json());
  EXPECT_EQ(*call.json(), base::Json::object()) << "the arguments are read only after the caller is settled";
}

TEST(PageCall, ArgumentsThatAreNotJsonAreRefusedWithTheCommandsName) {
  EXPECT_EQ(call_arguments("echo", "").value_or(nullptr), base::Json::object());
  EXPECT_EQ(call_arguments("echo", "[1,\"two\"]").value_or(nullptr), base::Json::array({1, "two"}));
  auto broken = call_arguments("typed", "{\"port\":");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("The arguments of typed are not valid JSON: ")) << broken.error();
}

TEST(PageMessage, AMessageIsJudgedAsASchemeCallIs) {
  // The view and the window have different labels, so mixing them up would show in the caller
  // checked below.
  const MessageReceiver main{"main", "main-window", "f00d"};
  auto message = [](std::string origin, std::string token, std::string command, std::string headers,
                    std::string arguments) {
    return origin + "\n" + token + "\n" + command + "\n" + headers + "\n" + arguments;
  };
  struct Refused {
    std::string sent;
    // Null stands for a message that belongs to no known view.
    const MessageReceiver* receiver;
    bool listening;
    int status;
    std::string says;  // the refusal's text, or its beginning when it ends in "…"
  };
  const std::string app(kAppOrigin);
  // The 403 rows cover a missing receiver, a page not listened to, a foreign origin and a text too
  // short to split. Past those, an empty command gives 404, and broken headers or arguments give
  // 400.
  const Refused refusals[] = {
      {message(app, "f00d", "echo", "{}", "{}"), nullptr, true, 403, std::string(kPageMayNotCall)},
      {message(app, "f00d", "echo", "{}", "{}"), &main, false, 403, std::string(kPageMayNotCall)},
      {message("https://example.com", "f00d", "echo", "{}", "{}"), &main, true, 403, std::string(kPageMayNotCall)},
      {"echo", &main, true, 403, std::string(kPageMayNotCall)},
      {message(app, "f00d", "", "{}", "{}"), &main, true, 404, std::string(kCallNamesNoCommand)},
      {message(app, "f00d", "echo", "[]", "{}"), &main, true, 400, "The call's headers are not a JSON object."},
      {message(app, "f00d", "echo", "{}", "{\"a\":"), &main, true, 400, "The arguments of echo are not valid JSON: …"},
  };
  for (const auto& c : refusals) {
    auto judged = page_message_call(c.sent, c.receiver, c.listening);
    // get_if gives null when the message was accepted, so the assertion has to come before the
    // pointer is used.
    const auto* refusal = std::get_if<CallRefusal>(&judged);
    ASSERT_TRUE(refusal) << c.sent;
    EXPECT_EQ(refusal->status, c.status) << c.sent;
    // The closing sign takes several bytes in UTF-8, so its length is measured, not taken as 1.
    // The parser's own wording after that point is left open.
    if (c.says.ends_with("…")) {
      EXPECT_TRUE(refusal->text.starts_with(c.says.substr(0, c.says.size() - std::string("…").size()))) << refusal->text;
    } else {
      EXPECT_EQ(refusal->text, c.says) << c.sent;
    }
  }

  // The bridge's call: its caller as the back end knows it, its headers and what a request would
  // carry besides, its arguments.
  auto judged = page_message_call(message(app, "f00d", "echo", R"({"x-vozev-ask":"1"})", R"({"a":[1,null]})"), &main, true);
  ASSERT_TRUE(std::holds_alternative<IpcCall>(judged));
  const auto& call = std::get<IpcCall>(judged);
  EXPECT_EQ(call.name, "echo");
  EXPECT_EQ(call.caller.webview_label, "main");
  EXPECT_EQ(call.caller.window_label, "main-window");
  EXPECT_TRUE(call.caller.top_frame);
  EXPECT_EQ(call.caller.origin, app);
  EXPECT_EQ(call.headers.get("x-vozev-ask").value_or(""), "1");
  // The page sent neither this header nor the origin below; both are filled in so that the call
  // looks like a request.
  EXPECT_EQ(call.headers.get("content-type").value_or(""), "application/json");
  EXPECT_EQ(call.headers.get("origin").value_or(""), app);
  ASSERT_TRUE(call.json());
  EXPECT_EQ(*call.json(), (base::Json{{"a", {1, nullptr}}}));

  // Without the view's token the call comes from elsewhere: nothing it sent is read, broken or not.
  const MessageReceiver tokenless{"main", "main", ""};
  // The first pair has a wrong token. In the second, the sent token and the receiver's are both
  // empty, and two equal empty texts must not count as a match.
  for (const auto& [token, receiver] : {std::pair{std::string("beef"), &main}, std::pair{std::string(""), &tokenless}}) {
    auto stranger = page_message_call(message(app, token, "echo", "not json", "{broken"), receiver, true);
    // Headers and arguments are both broken, yet this is a call and not a 400, because neither was
    // read.
    ASSERT_TRUE(std::holds_alternative<IpcCall>(stranger)) << token;
    const auto& from_elsewhere = std::get<IpcCall>(stranger);
    EXPECT_FALSE(from_elsewhere.caller.top_frame);
    EXPECT_EQ(*from_elsewhere.json(), base::Json::object());
    EXPECT_FALSE(from_elsewhere.headers.get("x-vozev-ask"));
  }
}

TEST(PageMessage, RepliesCarryTheirKindInTheFirstLetter) {
  base::OrderedJson ordered;
  ordered["zone"] = 1;
  ordered["alpha"] = "two";
  // The keys keep the order in which they were set; sorting would put alpha first.
  EXPECT_EQ(page_message_reply(IpcAnswer::ordered_json(ordered)), R"(j{"zone":1,"alpha":"two"})");
  EXPECT_EQ(page_message_reply(IpcAnswer::json(nullptr)), "jnull");
  // Bytes travel as base64 after the letter: 00 01 02 gives AAEC, and the single ff gives /w==.
  // The length of 4 is needed because the first byte is zero.
  EXPECT_EQ(page_message_reply(IpcAnswer::raw(std::string("\x00\x01\x02\xff", 4))), "bAAEC/w==");
  EXPECT_EQ(page_message_reply(IpcAnswer::raw("")), "b");
  // The error text follows its letter as it is, without JSON quotes.
  EXPECT_EQ(page_message_reply(IpcAnswer::failure("The disk is full.")), "eThe disk is full.");
}

}  // namespace
}  // namespace rorer_edazuri::host
