// The lease secret is a canary: after a run through every native path command, with its successes
// and its refusals, it appears in no log record, no event, no answer and no error.
#include "app/native/native_intents.h"
#include "base/crypto.h"
#include "base/text.h"
#include "native/native_test_support.h"
#include "shell/shell_test_support.h"
#include "support/capture_log.h"

namespace rorer_edazuri::native_test {
namespace {

using base::Json;

TEST(SecretCanary, TheLeaseSecretLeavesNoTrace) {
  // Capture starts at the most detailed level and before the shell does, so records from startup
  // are searched as well.
  testkit::CapturedLog log(log::Level::Trace);
  NativeHome f;
  auto driver = testkit::start_shell();
  const auto& secret = driver->app().state<NativeIntakeState>().lease_secret();
  // A leak could come in any of these encodings, so the secret is looked for as both kinds of
  // base64, as hex in either case and as raw bytes.
  const std::vector<std::string> forms = {base::base64url_encode(secret), base::base64_encode(secret),
                                          base::to_hex(secret), base::ascii_upper(base::to_hex(secret)),
                                          std::string(secret.begin(), secret.end())};

  std::vector<std::string> seen;
  // Keeps the error text or the JSON of each answer for the search at the end, and returns the
  // answer so that tokens can be taken from it.
  auto call = [&](const std::string& name, Json args = Json::object()) {
    auto answer = driver->invoke(name, std::move(args));
    seen.push_back(answer.kind == host::IpcAnswer::Kind::error ? answer.error : answer.json_text());
    return answer;
  };
  const fs::path model = f.file(f.profile() / "m.gguf");
  const fs::path notes = f.file(f.profile() / "notes.txt");
  driver->drop_files("main", {notes.string()});
  auto intent = call("register_native_model_path", {{"path", model.string()}});
  const std::string token = json_of(intent)["path"]["token"];
  auto attachment = call("register_native_attachment_path", {{"path", notes.string()}});
  const std::string attachment_token = json_of(attachment)["path"]["token"];
  call("consume_native_path_token", {{"token", token}, {"operation", "load-model"}});
  call("read_native_attachment_file", {{"token", attachment_token}});
  call("reveal_path_token", {{"token", token}});
  // The folder has to be queued before the command opens its dialog.
  driver->backend().scripted_dialogs().answer_pick({f.folder(f.profile() / "Documents")});
  call("pick_native_document_folder");
  // And the refusals.
  call("consume_native_path_token", {{"token", token + "x"}, {"operation", "load-model"}});
  call("consume_native_path_token", {{"token", token}, {"operation", "attach"}});
  call("register_native_dataset_path", {{"path", (f.profile() / "none.csv").string()}});
  // Rewriting the model after it was registered makes the next call present a token for a file
  // that has since changed.
  testkit::write_file(model, "changed content");
  call("consume_native_path_token", {{"token", token}, {"operation", "validate-model"}});
  call("drain_native_intents");

  for (const auto& record : log.records()) seen.push_back(record.target + " " + record.message);
  for (const auto& event : driver->events()) seen.push_back(event.event + " " + event.text);
  // The calls above number eleven and each adds one entry, so a run that collected less would not
  // count as a pass.
  ASSERT_GE(seen.size(), 11u);
  for (const auto& text : seen) {
    // An empty form would be found at position 0 of any text, so an empty secret fails here
    // instead of passing unnoticed.
    for (const auto& form : forms) EXPECT_EQ(text.find(form), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace rorer_edazuri::native_test
