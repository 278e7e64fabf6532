// The managed command-line tool of the stand-in, started the way the shell starts managed children.

#include <gtest/gtest.h>

#include "app/backend/child_environment.h"
#include "app/backend/managed_executable.h"
#include "base/json.h"
#include "platform/process.h"
#include "support/process_helpers.h"
#include "support/studio_standin.h"
#include "support/temp_home.h"

namespace rorer_edazuri::process {
namespace {

// The exit code is -1 when waiting failed or the child ended without a code, for example by a
// signal.
struct ToolRun {
  int code;
  std::string out;
};

ToolRun run_tool(const std::vector<std::string>& args) {
  auto executable = resolve_backend_binary();
  EXPECT_TRUE(executable.has_value());
  auto command = managed_cli_command(*executable, args);
  EXPECT_TRUE(command.ok());
  EXPECT_TRUE(apply_managed_cli_env(*command).ok());
  command->stdout_mode(platform::Stdio::Pipe).stdin_mode(platform::Stdio::Null);
  auto child = platform::spawn(*command);
  EXPECT_TRUE(child.ok());
  auto out = child->take_stdout();
  // Drains stdout before wait(), as a child blocked on a full pipe would never end.
  std::string text = testkit::read_all(out.get());
  auto status = child->wait();
  return ToolRun{status && status->code ? *status->code : -1, text};
}

TEST(ManagedTool, ProvisionsTheSecretAndDescribesItself) {
  testkit::TempHome home;
  testkit::install_standin(home.studio_home());
  auto secret = home.studio_home() / "auth" / ".desktop_secret";

  ToolRun provision = run_tool({"studio", "provision-desktop-auth"});
  EXPECT_EQ(provision.code, 0);
  ASSERT_TRUE(std::filesystem::exists(secret));
  EXPECT_GE(testkit::read_file(secret).size(), 32u);
  // Masking with group_all leaves just the group bits: mode 0600 gives none, while 0640 would
  // leave the read bit and fail.
  EXPECT_EQ(std::filesystem::status(secret).permissions() & std::filesystem::perms::group_all,
            std::filesystem::perms::none);

  ToolRun capabilities = run_tool({"studio", "desktop-capabilities", "--json"});
  EXPECT_EQ(capabilities.code, 0);
  // The whole of stdout goes to the strict parser, so a stray log line around the document would
  // fail the test.
  auto doc = base::parse_json_strict(capabilities.out);
  ASSERT_TRUE(doc.ok()) << capabilities.out;
  EXPECT_EQ((*doc)["desktop_protocol_version"], 1);

  ToolRun help = run_tool({"-h"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("usage: vozev studio --api-only"), std::string::npos);
}

}  // namespace
}  // namespace rorer_edazuri::process
