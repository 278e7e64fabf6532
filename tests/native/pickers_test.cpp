/*
 * Runs the native picker commands inside a headless shell and compares what they answer. Each
 * fixture test scripts the outcome of a dialog, invokes a command by name, then looks at the error
 * text or the value that comes back. The home folder, the shell driver and the scripted dialogs
 * are shared through the fixture, and the outcome has to be queued before the command runs, since
 * the command asks for it while it is being invoked. The last test needs no shell and calls the
 * save dialog's filter function directly.
 */
#include "app/native/native_pickers.h"

#include "app/native/native_intents.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "native/native_test_support.h"
#include "shell/shell_test_support.h"

namespace rorer_edazuri::native_test {
namespace {

using base::Json;
using host::PickOutcome;

const std::string kHomeText = "The entire home folder cannot be linked as a document source.";
const std::string kSensitiveText(native_path_policy::kSensitiveFolderText);

class Pickers : public ::testing::Test {
 protected:
  // Member order matters: the home is set up before the shell starts and is torn down after it,
  // and `dialogs` refers into the driver's backend, so it has to be declared after `driver`.
  NativeHome f;
  std::unique_ptr<host::headless::HeadlessDriver> driver = testkit::start_shell();
  host::headless::ScriptedDialogs& dialogs = driver->backend().scripted_dialogs();

  // Queues one outcome for one command, so a test that picks several times calls this once for
  // each dialog.
  host::IpcAnswer pick(const std::string& command, PickOutcome outcome) {
    dialogs.answer_pick_outcome(std::move(outcome));
    return driver->invoke(command);
  }
  // An empty string means that the command accepted the path, which lets tables list accepted and
  // refused paths side by side.
  std::string pick_error(const std::string& command, const fs::path& chosen) {
    return error_of(pick(command, PickOutcome::chosen({chosen})));
  }
};

// Takes each command through the three ways a dialog can end without a usable path: cancelled,
// unanswered and not local.
TEST_F(Pickers, EachDialogOutcomeHasItsAnswer) {
  struct Row {
    const char* command;
    const char* closed;
    const char* non_local;
  };
  const Row rows[] = {
      {"pick_native_model", "Dialog closed", "Only local filesystem model paths are supported."},
      {"pick_native_document_folder", "Dialog closed", "Only local filesystem folders are supported."},
      {"pick_native_model_folder", "Dialog closed", "Only local filesystem folders are supported."},
      {"pick_hugging_face_cache_dir", "Dialog closed", "Only local filesystem folders are supported."},
      {"pick_native_training_config", "Import dialog closed unexpectedly.", "Only local filesystem paths are supported."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    // Cancelling is a success with a null value, while a dialog that goes away unanswered is an
    // error. A caller can therefore stay silent after a cancel.
    auto cancelled = pick(row.command, PickOutcome::cancelled_by_user());
    EXPECT_EQ(error_of(cancelled), "");
    EXPECT_TRUE(cancelled.value.is_null());
    EXPECT_EQ(error_of(pick(row.command, PickOutcome::unanswered())), row.closed);
    EXPECT_EQ(error_of(pick(row.command, PickOutcome::not_local("sftp://host/models/a.gguf"))), row.non_local);
  }
  // Five commands with three outcomes each show 15 dialogs in table order, so row n starts at
  // index 3n: the training config, row 4, is at 12. The size is asserted first because the lines
  // below index into the list.
  const auto shown = dialogs.pickers_shown();
  ASSERT_GE(shown.size(), 15u);
  EXPECT_EQ(shown[0].title, "Choose a GGUF model");
  EXPECT_EQ(shown[0].filters.front().name, "GGUF models");
  EXPECT_EQ(shown[3].title, "Choose a local folder");
  EXPECT_EQ(shown[3].kind, host::FileDialog::Kind::pick_folder);
  EXPECT_EQ(shown[6].title, "Choose a model folder");
  EXPECT_EQ(shown[9].title, "Choose model download location");
  EXPECT_EQ(shown[12].title, "Load training config");
  EXPECT_EQ(shown[12].filters.front().extensions, (std::vector<std::string>{"yaml", "yml"}));
}

TEST_F(Pickers, AModelIsCheckedAndRegistered) {
  const fs::path model = f.file(f.profile() / "m.gguf");
  auto answer = pick("pick_native_model", PickOutcome::chosen({model}));
  ASSERT_EQ(error_of(answer), "");
  Json intent = json_of(answer);
  EXPECT_EQ(intent["kind"], "model");
  EXPECT_EQ(intent["sourceKind"], "dialog");
  const std::string token = intent["path"]["token"];
  // Redeeming the token shows that the pick registered the model, not merely that it answered with
  // something shaped like a token.
  EXPECT_EQ(error_of(driver->invoke("consume_native_path_token", Json{{"token", token}, {"operation", "validate-model"}})),
            "");
  // The file exists, so it is the extension that gets it refused.
  EXPECT_EQ(pick_error("pick_native_model", f.file(f.profile() / "model.bin")),
            "Only .gguf model files are supported for native model intake.");
}

TEST_F(Pickers, DocumentFoldersKeepAwayFromHomesCredentialsAndTheSystem) {
  const fs::path home = f.profile();
  // The link points at a sensitive folder, yet its row expects the symlink text: being a link is
  // reported ahead of where the link leads.
  fs::create_symlink(f.folder(home / ".ssh"), home / "docs");
  // The rows show that sensitive names match whatever their letter case (`.SSH`) and at any depth
  // below home (`p/.gnupg/x`). An empty error at the end marks the one folder that is accepted,
  // which guards against a rule that refuses too much.
  const std::vector<std::pair<fs::path, std::string>> rows = {
      {"/", "A filesystem root cannot be linked as a document folder."},
      {home, kHomeText},
      {home.parent_path(), kHomeText},  // it holds the home folder
      {f.folder(home / ".ssh"), kSensitiveText},
      {f.folder(home / ".SSH" / "k"), kSensitiveText},
      {f.folder(home / "p" / ".gnupg" / "x"), kSensitiveText},
      {f.folder(f.outputs()), kSensitiveText},
      {"/etc/ssl", kSensitiveText},
      {"/usr/share", kSensitiveText},
      {home / "docs", std::string(native_path_policy::kSymlinkText)},
      {f.file(home / "file.txt"), "Only folders can be linked as document sources."},
      // A look-alike name with a Cyrillic letter is another name.
      {f.folder(home / ".\xd1\x95sh"), ""},
  };
  for (const auto& [folder, error] : rows) EXPECT_EQ(pick_error("pick_native_document_folder", folder), error) << folder;

  // A custom studio home and folders around it are refused too.
  const fs::path custom = f.folder(home / "big" / "studio");
  // The shell is already running when this file is written, so the refusals below depend on the
  // custom location being looked up at pick time and not just at startup.
  testkit::write_file(home / ".vozev-ai" / "desktop_studio_home", custom.string());
  // The check works in both directions: `big` is refused for containing the studio home, and
  // `studio/docs` for lying inside it.
  EXPECT_EQ(pick_error("pick_native_document_folder", home / "big"), kSensitiveText);
  EXPECT_EQ(pick_error("pick_native_document_folder", f.folder(custom / "docs")), kSensitiveText);
}

TEST_F(Pickers, ADocumentFolderIsAnsweredAsALeaseAndRegistersNothing) {
  const fs::path documents = f.folder(f.profile() / "Documents");
  // Read before the pick, so an expiry counted from any later moment is at least this plus the
  // lifetime, however slowly the test runs.
  const auto before = base::unix_millis_now();
  auto answer = pick("pick_native_document_folder", PickOutcome::chosen({documents}));
  ASSERT_EQ(error_of(answer), "");
  Json lease = json_of(answer);
  EXPECT_EQ(lease["displayName"], "Documents");
  EXPECT_GE(lease["expiresAtMs"].get<std::uint64_t>(), before + native_path_lease::kLeaseLifetimeMs);
  const std::string text = lease["token"];
  // The part of the token before its first dot is base64url text holding the JSON payload; what
  // follows the dot is not examined here.
  auto payload_bytes = base::base64url_decode(text.substr(0, text.find('.'))).value();
  Json payload = base::parse_json(std::string(payload_bytes.begin(), payload_bytes.end())).value();
  EXPECT_EQ(payload["operation"], "link-documents");
  EXPECT_EQ(payload["path_kind"], "document-folder");
  EXPECT_EQ(payload["path_type"], "directory");
  EXPECT_EQ(payload["canonical_path"], fs::canonical(documents).string());
  // A directory has no size to record, so the field is null and not zero.
  EXPECT_TRUE(payload["size_bytes"].is_null());
  auto& state = driver->app().state<NativeIntakeState>();
  // Unlike a model pick, this one leaves no grant behind and queues no intent; the lease itself
  // carries what the receiver needs.
  EXPECT_TRUE(state.data.lock()->grants.empty());
  EXPECT_EQ(json_of(driver->invoke("drain_native_intents")), Json::array());
}

TEST_F(Pickers, FoldersForModelsAndDownloadsAreAnsweredAsTheirPaths) {
  // These two commands answer with the canonical path, so a folder chosen through a link comes
  // back as its target. The document folder picker refuses such a link instead.
  const fs::path target = f.folder(f.profile() / "models");
  fs::create_directory_symlink(target, f.profile() / "through-link");
  EXPECT_EQ(pick("pick_native_model_folder", PickOutcome::chosen({f.profile() / "through-link"})).value,
            fs::canonical(target).string());
  EXPECT_EQ(pick("pick_hugging_face_cache_dir", PickOutcome::chosen({target})).value, fs::canonical(target).string());
  EXPECT_EQ(pick_error("pick_native_model_folder", f.file(f.profile() / "a.txt")),
            "The selected location is not a folder.");
  EXPECT_EQ(pick_error("pick_native_model_folder", f.profile() / "missing"),
            "Could not use the selected folder: No such file or directory");
}

TEST_F(Pickers, ATrainingConfigIsReadWholeAsText) {
  // Writes the file and returns its path, so the table below creates its files while it is being
  // built.
  auto config = [&](const std::string& name, const std::string& content) {
    testkit::write_file(f.profile() / name, content);
    return f.profile() / name;
  };
  // Exactly at the limit: `full.yaml` must be read whole, and one more byte makes `over.yaml` too
  // large.
  const std::string limit(native_file_dialogs::kTrainingConfigLimit, 'y');
  struct Row {
    fs::path path;
    std::string error;
    std::string name = "";
    std::string content = "";
  };
  fs::create_symlink(config("real.yaml", "a: 1\n"), f.profile() / "link.yaml");
  // Nothing ever writes to this pipe, so an ordinary blocking open for reading would hang. It has
  // to be turned down by its type.
  const fs::path pipe = f.profile() / "pipe.yaml";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Accepted content comes back byte for byte, with its CR LF line end or byte order mark kept. A
  // link is followed for its content but answers under its own name, `link.yaml` and not
  // `real.yaml`.
  const std::vector<Row> rows = {
      {config("config.YML", "lr: 0.1\r\n"), "", "config.YML", "lr: 0.1\r\n"},
      {config("bom.yaml", "\xef\xbb\xbfx: 1"), "", "bom.yaml", "\xef\xbb\xbfx: 1"},
      {config("empty.yaml", ""), "", "empty.yaml", ""},
      {config("full.yaml", limit), "", "full.yaml", limit},
      {config("over.yaml", limit + "y"), "Training config is too large (maximum 1 MiB)."},
      {config("latin1.yaml", "name: caf\xe9"), "Training config is not valid UTF-8: " + (f.profile() / "latin1.yaml").string()},
      {config("notes.txt", "x"), "Training config must be a .yaml or .yml file."},
      {f.profile() / "link.yaml", "", "link.yaml", "a: 1\n"},
      {f.folder(f.profile() / "dir.yaml"), "Training config is not a file: " + (f.profile() / "dir.yaml").string()},
      {pipe, "Training config is not a file: " + pipe.string()},
      {f.profile() / "missing.yaml",
       "Failed to inspect " + (f.profile() / "missing.yaml").string() + ": No such file or directory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    auto answer = pick("pick_native_training_config", PickOutcome::chosen({row.path}));
    EXPECT_EQ(error_of(answer), row.error);
    if (row.error.empty()) {
      EXPECT_EQ(json_of(answer), Json({{"name", row.name}, {"content", row.content}}));
    }
  }
}

TEST(SaveDialogFilter, OneFilterForEachProposedName) {
  using native_file_dialogs::save_dialog_filter;
  EXPECT_EQ(save_dialog_filter("chat.jsonl").name, "JSON Lines");
  EXPECT_EQ(save_dialog_filter("chat.jsonl").extensions, (std::vector<std::string>{"jsonl", "ndjson"}));
  EXPECT_EQ(save_dialog_filter("report.PDF").name, "Export file");
  EXPECT_EQ(save_dialog_filter("report.PDF").extensions, std::vector<std::string>{"pdf"});
  // None of these yields a usable extension: no dot, a space inside, only a leading dot, nothing
  // after the dot, and 33 characters after it. They fall back to the general filter with its 34
  // extensions.
  for (const char* name : {"backup", "x.tar gz", ".env", "x.", "x.abcdefghijklmnopqrstuvwxyz0123456"}) {
    auto filter = save_dialog_filter(name);
    EXPECT_EQ(filter.name, "Export files") << name;
    EXPECT_EQ(filter.extensions.size(), 34u) << name;
  }
  // Underscores, digits and hyphens are allowed in an extension, and just the part after the last
  // dot counts.
  EXPECT_EQ(save_dialog_filter("a.tar_gz-2").extensions, std::vector<std::string>{"tar_gz-2"});
}

}  // namespace
}  // namespace rorer_edazuri::native_test
