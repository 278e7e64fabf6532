// The main page's quick road for JSON calls, on a real WebKitGTK page: which calls take it, and
// that nothing but the bridge can use it (not a page script, not a script of another world, not a
// message that lacks the frame token or comes from another origin). Frames are the contract
// suite's: they have neither bridge nor relay, and their calls take the scheme.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>

#include "gui/gui_harness.h"
#include "host/command_declaration.h"
#include "host/gtk/page_messages.h"

namespace rorer_edazuri::ipccontract {
namespace {

using base::Json;
using guitest::GuiContext;

constexpr const char* kDoorRefusal = "Vozev commands are only available to the main webview";

struct Commands {
  std::atomic<int> bodies_run{0};

  struct SizeArgs {
    std::uint64_t size = 0;
    static constexpr auto fields() { return std::tuple{host::arg("size", &SizeArgs::size)}; }
  };
  // Bytes answered to a JSON call: byte j is (j * 31 + 7) mod 256.
  static host::CommandResult pattern_body(host::CommandContext&, const SizeArgs& args) {
    std::string bytes(args.size, '\0');
    for (std::size_t j = 0; j < bytes.size(); ++j) bytes[j] = static_cast<char>((j * 31 + 7) & 255);
    return host::reply_bytes(std::move(bytes));
  }

  void configure(host::Builder& builder) {
    auto pattern = host::command("pattern", host::CommandMode::sync, pattern_body);
    auto contract = host::CommandContract::make(
        {{"header_names", host::CommandMode::sync}, {"echo", host::CommandMode::sync}, pattern.spec});
    ASSERT_TRUE(contract) << contract.error();
    host::CommandBodies bodies;
    bodies["header_names"] = [this](host::CommandContext& context) -> host::CommandResult {
      ++bodies_run;
      Json names = Json::array();
      for (const auto& [name, value] : context.call().headers.entries()) {
        std::string folded = name;
        std::transform(folded.begin(), folded.end(), folded.begin(), [](unsigned char c) { return std::tolower(c); });
        names.push_back(folded);
      }
      std::sort(names.begin(), names.end());
      return host::reply(names);
    };
    bodies["echo"] = [this](host::CommandContext& context) -> host::CommandResult {
      ++bodies_run;
      const auto* json = context.call().json();
      return host::reply(json ? *json : Json("a raw body"));
    };
    bodies["pattern"] = pattern.body;
    builder.commands(std::move(contract).value(), std::move(bodies));
  }
};

void run(Commands& commands, bool page_messages, const std::function<void(GuiContext&)>& body) {
  guitest::run_app(guitest::standard_bundle(), [&](host::Builder& builder) { commands.configure(builder); },
                   [&](GuiContext& gui) {
                     ASSERT_TRUE(guitest::wait_loaded(*gui.main_view()));
                     body(gui);
                   },
                   page_messages);
}

Json header_names(GuiContext& gui, const std::string& arguments) {
  auto names = guitest::eval_async(*gui.main_view(),
                                   "__BRIX_HOST__.invoke('header_names', " + arguments + ", {headers: {'X-Probe': '1'}})");
  EXPECT_TRUE(names) << names.error();
  return names ? *names : Json();
}

// Runs `script` in the script world `world` of the main page and waits for the value it parks
// in `window.__outcome` (a world's script returns at once; what it posts settles later).
std::optional<Json> outcome_in_world(GuiContext& gui, const std::string& world, const std::string& script) {
  auto view = gui.main_view();
  std::optional<base::Result<Json>> started;
  view->eval_in_world("window.__outcome = null; " + script + "; null", world,
                      [&](base::Result<Json> result) { started.emplace(std::move(result)); });
  if (!guitest::spin_until([&] { return started.has_value(); })) return std::nullopt;
  std::optional<Json> outcome;
  guitest::spin_until([&] {
    std::optional<base::Result<Json>> polled;
    view->eval_in_world("window.__outcome", world, [&](base::Result<Json> result) { polled.emplace(std::move(result)); });
    if (!guitest::spin_until([&] { return polled.has_value(); }) || !*polled || (*polled)->is_null()) return false;
    outcome = **polled;
    return true;
  });
  return outcome;
}

std::string posted(const std::string& message) {
  return fmt::format(
      "window.webkit.messageHandlers.{}.postMessage({}).then(r => window.__outcome = r,"
      " e => window.__outcome = 'rejected: ' + e.message)",
      host::gtk::kIpcMessageHandler, base::Json(message).dump());
}

TEST(MessageRoad, JsonCallsTakeMessagesWhileRawBodiesAndLargeArgumentsKeepTheScheme) {
  Commands commands;
  // A message carries the bridge's headers and what the scheme's request would: the content type
  // and the origin. A request carries what WebKit adds besides.
  const Json by_message = Json::array({"content-type", "origin", "x-probe"});
  run(commands, true, [&](GuiContext& gui) {
    EXPECT_EQ(header_names(gui, "{a: 1}"), by_message);
    EXPECT_EQ(header_names(gui, "undefined"), by_message);
    for (const char* by_scheme : {"new Uint8Array([1, 2])", "{pad: 'x'.repeat(300 * 1024)}"}) {
      Json names = header_names(gui, by_scheme);
      EXPECT_TRUE(names.is_array() && names.size() > by_message.size()) << by_scheme << ": " << names.dump();
    }
    // Line breaks and every kind of character survive the message form.
    const Json text{{"lines", "one\ntwo\r\n"}, {"odd", "\u2028 \" \\ %41 \n\n"}, {"n", {1, nullptr}}};
    auto echoed = guitest::eval_async(*gui.main_view(), "__BRIX_HOST__.invoke('echo', " + text.dump() + ")");
    ASSERT_TRUE(echoed) << echoed.error();
    EXPECT_EQ(*echoed, text);
    // Bytes answered to a JSON call arrive whole, whatever their length's remainder in Base64.
    for (int size : {0, 1, 2, 3, 1048577}) {
      auto checked = guitest::eval_async(
          *gui.main_view(),
          fmt::format("__BRIX_HOST__.invoke('pattern', {{size: {}}}).then(b => {{ const v = new Uint8Array(b);"
                      " let bad = -1; for (let j = 0; j < v.length; j++) if (v[j] !== ((j * 31 + 7) & 255)) {{ bad = j; break; }}"
                      " return [b instanceof ArrayBuffer, v.length, bad]; }})",
                      size));
      ASSERT_TRUE(checked) << checked.error();
      EXPECT_EQ(*checked, (Json{true, size, -1})) << size;
    }
  });
  Commands scheme_only;
  run(scheme_only, false, [&](GuiContext& gui) {
    Json names = header_names(gui, "{a: 1}");
    EXPECT_TRUE(names.is_array() && names.size() > by_message.size()) << names.dump();
  });
}

TEST(MessageRoad, OnlyTheBridgeReachesTheHandler) {
  Commands commands;
  run(commands, true, [&](GuiContext& gui) {
    auto view = gui.main_view();
    const std::string handler_type = fmt::format(
        "typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.{})",
        host::gtk::kIpcMessageHandler);
    // Neither the page nor a script world other than the shell's own sees the handler.
    EXPECT_EQ(guitest::eval(*view, handler_type).value_or("failed"), "undefined");
    std::optional<base::Result<Json>> other_world;
    view->eval_in_world(handler_type, "brix-other", [&](base::Result<Json> result) { other_world.emplace(std::move(result)); });
    ASSERT_TRUE(guitest::spin_until([&] { return other_world.has_value(); }));
    EXPECT_EQ(other_world->value_or("failed"), "undefined");
    // The bridge and the relay met at start: the relay takes no other offer, and the bridge offers
    // its element to no late announcement.
    EXPECT_EQ(guitest::eval(*view,
                            "(() => { const offer = new MouseEvent('brix-ipc-link', {cancelable: true,"
                            " relatedTarget: document.createElement('div')}); document.dispatchEvent(offer);"
                            " return offer.defaultPrevented; })()")
                  .value_or("failed"),
              false);
    EXPECT_EQ(guitest::eval(*view,
                            "(() => { let offered = false; document.addEventListener('brix-ipc-link',"
                            " () => { offered = true; }, true); document.dispatchEvent(new Event('brix-ipc-relay'));"
                            " return offered; })()")
                  .value_or("failed"),
              false);
    EXPECT_EQ(commands.bodies_run.load(), 0);
  });
}

TEST(MessageRoad, MessagesAreCheckedAsSchemeCallsAre) {
  Commands commands;
  run(commands, true, [&](GuiContext& gui) {
    const std::string world(host::gtk::kIpcWorld);
    const std::string token = gui.main_view()->frame_token();
    struct Case {
      std::string message;
      std::string answer;
    };
    const Case cases[] = {
        // No token, or another one: a call from elsewhere, which the door refuses unread.
        {"brix://localhost\n\necho\n{}\n{\"a\":1}", fmt::format("e{}", kDoorRefusal)},
        {"brix://localhost\n0000\necho\n{}\n{\"a\":1}", fmt::format("e{}", kDoorRefusal)},
        // Another origin, or no message form at all: refused before anything else is read.
        {fmt::format("https://example.com\n{}\necho\n{{}}\n{{}}", token), "eThis page may not call the application."},
        {"not a call", "eThis page may not call the application."},
        {fmt::format("brix://localhost\n{}\n\n{{}}\n{{}}", token), "eThe call names no command."},
        {fmt::format("brix://localhost\n{}\necho\n{{}}\n{{\"a\":", token), ""},
        // The bridge's own form is answered.
        {fmt::format("brix://localhost\n{}\necho\n{{}}\n{{\"a\":1}}", token), "j{\"a\":1}"},
    };
    for (const auto& c : cases) {
      auto outcome = outcome_in_world(gui, world, posted(c.message));
      ASSERT_TRUE(outcome) << c.message;
      ASSERT_TRUE(outcome->is_string()) << outcome->dump();
      if (c.answer.empty()) {
        EXPECT_TRUE(outcome->get<std::string>().starts_with("eThe arguments of echo are not valid JSON: "))
            << outcome->dump();
      } else {
        EXPECT_EQ(outcome->get<std::string>(), c.answer) << c.message;
      }
    }
    EXPECT_EQ(commands.bodies_run.load(), 1) << "only the bridge's call ran its command";
  });
}

}  // namespace
}  // namespace rorer_edazuri::ipccontract
