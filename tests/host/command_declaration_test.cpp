/*
 * Checks that one declaration of a command serves three uses: reading and checking its JSON
 * arguments, listing it in the contract, and generating the front end's types. declarations()
 * supplies three sample commands, and start_with splits such a list into contract and bodies and
 * starts a headless driver with them. The first test sends the same calls to a driver with a body
 * and to one with a bare contract row. The counter paint_runs shows whether a call got as far as
 * the body.
 */
#include "host/command_declaration.h"

#include <gtest/gtest.h>

#include "host/headless/test_driver.h"
#include "host/plugin_fixture.h"

namespace rorer_edazuri::host {

namespace {
// The unnamed namespace closes after this type and reopens below, because a specialization of
// ArgReader must stand in a namespace enclosing the template, and it needs Shade declared first.
enum class Shade { light, dark };
}  // namespace

// An argument type of its own, sent as a text.
template <>
struct ArgReader<Shade> {
  using Wire = std::string;
  // Relies on the value having passed the check for Wire, a string. A shade of 3 is refused there,
  // so this function decides only between known and unknown texts.
  static base::Result<Shade> read(const base::Json& value) {
    auto text = value.get<std::string>();
    if (text == "light") return Shade::light;
    if (text == "dark") return Shade::dark;
    return base::err("unknown variant `" + text + "`, expected one of `light`, `dark`");
  }
};

namespace {

using base::Json;

struct PaintArgs {
  Shade shade{};
  std::uint16_t port = 0;
  // A missing key and an explicit null both end up as an empty optional.
  std::optional<bool> glossy;
  // Ties each JSON key to its member. Shade carries its front-end type as text because it has its
  // own reader; the other two get theirs from the member's C++ type.
  static constexpr auto fields() {
    return std::tuple{arg("shade", &PaintArgs::shade, R"("light" | "dark")"), arg("port", &PaintArgs::port),
                      arg("glossy", &PaintArgs::glossy)};
  }
};

int paint_runs = 0;

// Sends the arguments back as the body received them, so the conversion can be compared. An empty
// glossy is answered as null, not left out.
CommandResult paint(CommandContext&, const PaintArgs& args) {
  ++paint_runs;
  return reply(Json{{"dark", args.shade == Shade::dark},
                    {"port", args.port},
                    {"glossy", args.glossy ? Json(*args.glossy) : Json(nullptr)}});
}

CommandResult ping(CommandContext&) { return reply("pong"); }
CommandResult take_bytes(CommandContext& context) { return reply(context.call().raw() != nullptr); }

CommandDeclarations declarations() {
  return {
      command("paint", CommandMode::sync, paint).answers("PaintAnswer | null"),
      command("ping", CommandMode::blocking, ping),
      request_command("upload", CommandMode::async, take_bytes),
  };
}

// Failures are thrown because gtest's ASSERT macros work only in functions returning void. The
// texts of contract_of and of the driver's start are kept in the exception.
std::unique_ptr<headless::HeadlessDriver> start_with(CommandDeclarations declared) {
  auto builder = testing::builder_with_plugins({});
  auto contract = contract_of(declared);
  if (!contract) throw std::runtime_error(contract.error());
  builder.commands(std::move(contract).value(), bodies_of(declared));
  auto driver = headless::HeadlessDriver::start(std::move(builder));
  if (!driver) throw std::runtime_error(driver.error());
  return std::move(driver).value();
}

TEST(CommandDeclaration, TheRecordIsReadOnceWithTheContractsTextsAndItsOwnTypesLast) {
  auto declared = start_with(declarations());
  // The same arguments, listed in a contract row without a body: the door takes them as listed.
  auto listed = start_with({{CommandSpec{"paint", CommandMode::sync, arg_specs<PaintArgs>()}, CommandBody()}});
  struct Case {
    Json args;
    std::string error;  // empty: the body runs
  };
  // Port 70000 is above 65535, the largest u16. That call's shade is wrong too, but "mauve" is a
  // valid string and passes the first round, so port is named.
  const Case cases[] = {
      {Json::object(), "invalid args `shade` for command `paint`: command paint missing required key shade"},
      {Json{{"shade", 3}, {"port", 1}},
       "invalid args `shade` for command `paint`: invalid type: integer `3`, expected a string"},
      // Every argument is taken as it travels before a type of its own is read.
      {Json{{"shade", "mauve"}, {"port", 70000}},
       "invalid args `port` for command `paint`: invalid value: integer `70000`, expected u16"},
      {Json{{"shade", "dark"}, {"port", 1}, {"glossy", "yes"}},
       "invalid args `glossy` for command `paint`: invalid type: string \"yes\", expected a boolean"},
      {Json{{"shade", "mauve"}, {"port", 1}},
       "invalid args `shade` for command `paint`: unknown variant `mauve`, expected one of `light`, `dark`"},
      {Json{{"shade", "dark"}, {"port", 8888}, {"glossy", nullptr}}, ""},
      {Json{{"shade", "light"}, {"port", 0}, {"glossy", true}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // Reset for each case, so the count below is 0 or 1 for this call alone.
    paint_runs = 0;
    auto answer = declared->invoke("paint", c.args);
    if (!c.error.empty()) {
      EXPECT_EQ(answer.error, c.error);
      EXPECT_EQ(paint_runs, 0);
      // Where the listed row can tell (the wire types), it answers in the same words.
      if (c.error.find("unknown variant") == std::string::npos) {
        EXPECT_EQ(listed->invoke("paint", c.args).error, c.error);
      }
      continue;
    }
    EXPECT_EQ(paint_runs, 1);
    // Both passing cases carry all three keys, which these lookups on a const value rely on.
    EXPECT_EQ(answer.value, (Json{{"dark", c.args["shade"] == "dark"},
                                  {"port", c.args["port"]},
                                  {"glossy", c.args["glossy"]}}));
  }
  EXPECT_EQ(declared->invoke("ping").value, "pong");
  EXPECT_EQ(declared->invoke("upload", RawBody{"abc"}).value, true);
}

TEST(CommandDeclaration, TheContractRefusesANameDeclaredTwice) {
  auto declared = declarations();
  // This ping differs from the first in its mode, so the name alone makes the clash, and
  // contract_of reports it before a driver exists.
  append(declared, {command("ping", CommandMode::sync, ping)});
  auto contract = contract_of(declared);
  ASSERT_FALSE(contract);
  EXPECT_EQ(contract.error(), "The command ping is listed twice in the command contract.");
}

TEST(CommandDeclaration, TheFrontEndTypesComeFromTheDeclarations) {
  // The optional bool becomes "glossy?: boolean | null". Without arguments or a declared answer,
  // ping gets undefined and unknown, and its blocking mode shows as "async". From "PaintAnswer |
  // null" just the named type is imported, and upload stays out of the interface.
  EXPECT_EQ(front_end_commands_module(declarations(), "./types"),
            "// The shell's commands as the front end calls them: [arguments, answer, mode]. Written by the\n"
            "// shell's build from the declarations beside the commands' bodies; change those, not this file.\n"
            "import type { PaintAnswer } from \"./types\";\n"
            "\n"
            "export interface ShellCommands {\n"
            "  paint: [{ shade: \"light\" | \"dark\"; port: number; glossy?: boolean | null }, PaintAnswer | null, "
            "\"sync\"];\n"
            "  ping: [undefined, unknown, \"async\"];\n"
            "}\n"
            "\n"
            "/** Commands whose body is the raw bytes, with their parameters in headers. */\n"
            "export type RawCommandName = \"upload\";\n");
}

}  // namespace
}  // namespace rorer_edazuri::host
