/*
 * Exercises saving from the page to disk through the shell's commands. A chunked export begins
 * with a save dialog and gets a token, takes its pieces under that token into a temporary file
 * beside the destination, and replaces the destination at the finish; cancel, eviction and shell
 * exit drop the temporary file instead. A registry holds the open exports, at most eight in these
 * tests, and a finish uses the token up. Other tests cover the one-shot save and the commands that
 * find or reveal a file saved earlier in the run.
 */
#include "app/native/native_exports.h"

#include <signal.h>
#include <sys/resource.h>

#include "base/crypto.h"
#include "native/native_test_support.h"
#include "shell/shell_test_support.h"

namespace rorer_edazuri::native_test {
namespace {

using base::Json;
using host::PickOutcome;

// The temporary files of exports in a folder.
std::vector<fs::path> temp_files(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    // Subfolders are not searched: the temporary file is expected right beside its destination.
    if (entry.path().filename().string().starts_with(".vozev-export-")) found.push_back(entry.path());
  }
  return found;
}

class ChunkedExport : public ::testing::Test {
 protected:
  NativeHome f;
  std::unique_ptr<host::headless::HeadlessDriver> driver = testkit::start_shell();
  host::headless::ScriptedDialogs& dialogs = driver->backend().scripted_dialogs();
  fs::path dir = f.folder(f.profile() / "exports");

  // Queues the user's choice before the command that opens the dialog. The result is an empty
  // string when the answer carries no token.
  std::string begin(const fs::path& destination, const std::string& requested = "report.json") {
    dialogs.answer_pick({destination});
    auto answer = driver->invoke("begin_native_file_save", Json{{"fileName", requested}});
    EXPECT_EQ(error_of(answer), "");
    return answer.value.is_string() ? answer.value.get<std::string>() : "";
  }
  // The body is the raw piece itself, so the token travels in a header.
  host::IpcAnswer append(const std::string& token, std::string bytes) {
    return driver->invoke("append_native_file_save_chunk", host::RawBody{std::move(bytes)}, host::headless::main_caller(),
                          {{"x-vozev-save-token", token}});
  }
  host::IpcAnswer finish(const std::string& token) {
    return driver->invoke("finish_native_file_save", Json{{"token", token}});
  }
  std::shared_ptr<NativeSaveRegistry> registry() { return driver->app().try_state<NativeSaveRegistry>(); }
};

TEST_F(ChunkedExport, PiecesLandInOrderThroughATemporaryFile) {
  dialogs.answer_pick_outcome(PickOutcome::cancelled_by_user());
  auto cancelled = driver->invoke("begin_native_file_save", Json{{"fileName", "x.json"}});
  EXPECT_TRUE(cancelled.value.is_null()) << error_of(cancelled);
  // A cancelled dialog leaves no export behind in the registry.
  EXPECT_EQ(registry()->size(), 0u);

  const fs::path target = dir / "report.json";
  testkit::write_file(target, "an older report");
  // The page may suggest a whole path; the dialog is offered its last component, with backslashes
  // counted as separators.
  const std::string token = begin(target, "C:\\Users\\me\\report.json");
  ASSERT_EQ(token.size(), 64u);
  auto shown = dialogs.pickers_shown().back();
  EXPECT_EQ(shown.kind, host::FileDialog::Kind::save_file);
  EXPECT_EQ(shown.title, "Save BRIX Bot export");
  EXPECT_EQ(shown.file_name, "report.json");
  EXPECT_EQ(shown.filters.size(), 1u);
  ASSERT_EQ(temp_files(dir).size(), 1u);

  // An empty piece is valid and adds nothing.
  for (std::string piece : {"first,", "", "second,", "third"}) EXPECT_EQ(error_of(append(token, piece)), "");
  // A JSON array of byte values works as a piece too; these three are '!', a zero byte and 0xff.
  EXPECT_EQ(error_of(driver->invoke("append_native_file_save_chunk", Json::array({33, 0, 255}),
                                    host::headless::main_caller(), {{"x-vozev-save-token", token}})),
            "");
  EXPECT_EQ(testkit::read_file(target), "an older report");  // nothing reaches it before the finish
  auto saved = finish(token);
  EXPECT_EQ(error_of(saved), "");
  EXPECT_EQ(saved.value, "report.json");  // the name, not the path
  // The explicit length keeps the zero byte from ending the string early: 18 bytes of text and the
  // 3 from the array make 21.
  EXPECT_EQ(testkit::read_file(target), std::string("first,second,third!\0\xff", 21));
  EXPECT_TRUE(temp_files(dir).empty());
  EXPECT_EQ(error_of(finish(token)), "That native export is no longer available.");
  EXPECT_EQ(error_of(append(token, "x")), "That native export is no longer available.");

  // The next dialog opens where the last save went.
  begin(f.profile() / "elsewhere.json");
  EXPECT_EQ(dialogs.pickers_shown().back().start_dir, dir);
}

TEST_F(ChunkedExport, ThePageLearnsWhereItsSavesWentAndHasThemShownButNoOtherFile) {
  auto folder_of = [&](const std::string& name) {
    return driver->invoke("native_saved_file_folder", Json{{"name", name}});
  };
  EXPECT_TRUE(folder_of("report.json").value.is_null()) << "nothing was saved yet";
  const fs::path first = dir / "report.json";
  // No piece is appended here: an export finished right after its begin still counts as saved.
  ASSERT_EQ(finish(begin(first)).value, "report.json");
  EXPECT_EQ(folder_of("report.json").value, dir.string());
  // A later save of the same name elsewhere is the one meant.
  const fs::path other = f.folder(f.profile() / "other");
  ASSERT_EQ(finish(begin(other / "report.json")).value, "report.json");
  EXPECT_EQ(folder_of("report.json").value, other.string());

  EXPECT_EQ(error_of(driver->invoke("reveal_native_saved_file", Json{{"name", "report.json"}})), "");
  EXPECT_EQ(driver->backend().recorded_opener().requests().back(), "reveal " + (other / "report.json").string());
  // A file the shell did not save for the page is not shown, wherever it is.
  testkit::write_file(dir / "private.txt", "x");
  EXPECT_TRUE(folder_of("private.txt").value.is_null());
  EXPECT_EQ(error_of(driver->invoke("reveal_native_saved_file", Json{{"name", "private.txt"}})),
            "BRIX Bot saved no file named private.txt since it started.");
  // The count is still one, so the refused request never reached the opener.
  EXPECT_EQ(driver->backend().recorded_opener().requests().size(), 1u);
}

TEST_F(ChunkedExport, ChunkLimitAndRequestErrorsLeaveTheExportOpen) {
  const fs::path target = dir / "big.bin";
  const std::string token = begin(target);
  // The limit is inclusive: 8 MiB exactly is accepted and one byte more is refused.
  const std::string limit(8'388'608, 'a');
  EXPECT_EQ(error_of(append(token, limit)), "");
  EXPECT_EQ(error_of(append(token, limit + "b")), "Native export chunk is too large.");
  EXPECT_EQ(error_of(driver->invoke("append_native_file_save_chunk", Json::object(), host::headless::main_caller(),
                                    {{"x-vozev-save-token", token}})),
            "Native export content must be binary.");
  // Three token problems have three answers: an empty header is an unknown token, a header with
  // non-ASCII bytes is an invalid one, and no header at all is a missing one.
  EXPECT_EQ(error_of(append("", "x")), "That native export is no longer available.");
  EXPECT_EQ(error_of(append("t\xc3\xa9", "x")), "Invalid native export token.");
  EXPECT_EQ(error_of(driver->invoke("append_native_file_save_chunk", host::RawBody{"x"})),
            "Native export token is missing.");
  EXPECT_EQ(error_of(append(token, "c")), "");
  EXPECT_EQ(finish(token).value, "big.bin");
  // The 8,388,608 bytes of the first piece and the single "c" are all that was written; the
  // refused pieces left no trace.
  EXPECT_EQ(fs::file_size(target), 8'388'609u);
}

TEST_F(ChunkedExport, AFailedAppendIsTakenBackSoARetryWritesItOnce) {
  const fs::path target = dir / "retry.bin";
  const std::string token = begin(target);
  ASSERT_EQ(error_of(append(token, std::string(4096, '1'))), "");
  // The file may not grow past 6 KiB: the next piece lands in part and then fails, as on a full disk.
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // By default this signal ends the process when a write passes the limit. Ignored, it lets the
  // write fail with an ordinary error instead.
  auto* previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  // Lowering just the soft limit leaves the hard one alone, so the old value can be set again
  // without privileges. With 4096 bytes already written, 2048 of the next 4096 still fit.
  small.rlim_cur = 6144;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string second(4096, '2');
  auto failed = append(token, second);
  // The limit holds for the whole process, so it is lifted before anything else is checked or
  // written.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
  ::signal(SIGXFSZ, previous);
  // The message names the destination the user chose as well as the temporary file that could not
  // grow.
  EXPECT_TRUE(error_of(failed).starts_with("Failed to save " + target.string() + ": File too large (writing " +
                                           dir.string() + "/.vozev-export-"))
      << error_of(failed);
  EXPECT_EQ(error_of(append(token, second)), "");
  EXPECT_EQ(finish(token).value, "retry.bin");
  // Had the partial write stayed, up to 2048 extra bytes of '2' would stand between the two
  // pieces.
  EXPECT_EQ(testkit::read_file(target), std::string(4096, '1') + second);
}

TEST_F(ChunkedExport, ANinthExportEvictsTheFirstAndItsTemporaryFile) {
  std::vector<std::string> tokens;
  for (int k = 0; k < 8; ++k) tokens.push_back(begin(dir / ("e" + std::to_string(k) + ".json")));
  const auto first_temp = temp_files(dir);
  ASSERT_EQ(first_temp.size(), 8u);
  // Beginning a ninth export succeeds; the oldest one pays for it, and the number of temporary
  // files stays at eight.
  tokens.push_back(begin(dir / "e8.json"));
  EXPECT_EQ(registry()->size(), 8u);
  EXPECT_EQ(temp_files(dir).size(), 8u);
  EXPECT_EQ(error_of(append(tokens[0], "x")), "That native export is no longer available.");
  EXPECT_EQ(error_of(finish(tokens[0])), "That native export is no longer available.");
  for (std::size_t k = 1; k < tokens.size(); ++k) {
    EXPECT_EQ(error_of(append(tokens[k], "x")), "");
    EXPECT_EQ(finish(tokens[k]).value, "e" + std::to_string(k) + ".json");
  }
  // The evicted export never reached its finish, so its destination was not created.
  EXPECT_FALSE(fs::exists(dir / "e0.json"));
  EXPECT_TRUE(temp_files(dir).empty());
}

TEST_F(ChunkedExport, AFinishDuringAnAppendLosesTheExport) {
  const fs::path target = dir / "busy.json";
  const std::string token = begin(target);
  // The test takes a reference of its own to the export, so it can hold the export's lock and
  // watch its reference count.
  auto entry = registry()->lookup(token);
  ASSERT_TRUE(entry);
  std::future<host::IpcAnswer> pending;
  {
    // The append has looked the export up and waits for its lock, as behind a slow disk.
    auto held = entry->content.lock();
    pending = driver->invoke_async("append_native_file_save_chunk", host::RawBody{"late"},
                                   host::headless::main_caller(), {{"x-vozev-save-token", token}});
    // One reference is this test's and one the registry's; the third shows that the append has
    // found the export. Without this wait, at most about ten seconds, the finish could come first
    // and the append would find no export.
    for (int k = 0; k < 2000 && entry.use_count() < 3; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(entry.use_count(), 3);
    EXPECT_EQ(error_of(finish(token)), "Native export is still being written.");
  }
  // The lock is released by the end of the block above, which the append needs to complete;
  // waiting for it inside the block would hang. It still reports success, though its export is
  // lost.
  EXPECT_EQ(error_of(pending.get()), "");
  // The test's own reference goes first, so that it cannot be what keeps the temporary file in
  // place.
  entry.reset();
  EXPECT_EQ(error_of(append(token, "x")), "That native export is no longer available.");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(temp_files(dir).empty());
}

TEST_F(ChunkedExport, CancelAndExitDropTemporaryFiles) {
  const fs::path target = dir / "kept.json";
  testkit::write_file(target, "untouched");
  const std::string token = begin(target);
  EXPECT_EQ(error_of(append(token, "x")), "");
  EXPECT_TRUE(driver->invoke("cancel_native_file_save", Json{{"token", token}}).value.is_null());
  // Cancelling an unknown token is answered just like a real cancel, so repeating one does no
  // harm.
  EXPECT_TRUE(driver->invoke("cancel_native_file_save", Json{{"token", "never issued"}}).value.is_null());
  EXPECT_TRUE(temp_files(dir).empty());
  EXPECT_EQ(testkit::read_file(target), "untouched");

  begin(dir / "open-at-exit.json");
  ASSERT_EQ(temp_files(dir).size(), 1u);
  auto kept_alive = registry();  // the state outlives the run: the exit itself must drop the file
  // This also ends the life of what dialogs refers to, so neither may be used from here on; f and
  // dir stay valid.
  driver.reset();
  EXPECT_TRUE(temp_files(dir).empty());
}

TEST_F(ChunkedExport, OneShotSaveTakesItsNameFromTheHeader) {
  const fs::path target = dir / "notes.md";
  dialogs.answer_pick({target});
  // The name is sent as base64, and its leading "..\" is dropped before the dialog shows it.
  const std::string name = base::base64_encode(base::as_bytes("..\\notes.md"));
  auto saved = driver->invoke("save_native_file", host::RawBody{"# notes"}, host::headless::main_caller(),
                              {{"x-vozev-default-name", name}});
  EXPECT_EQ(error_of(saved), "");
  EXPECT_EQ(saved.value, "notes.md");
  EXPECT_EQ(dialogs.pickers_shown().back().file_name, "notes.md");
  EXPECT_EQ(testkit::read_file(target), "# notes");
  dialogs.answer_pick_outcome(PickOutcome::cancelled_by_user());
  EXPECT_TRUE(driver->invoke("save_native_file", host::RawBody{"x"}, host::headless::main_caller(),
                             {{"x-vozev-default-name", name}})
                  .value.is_null());
  // A one-shot save also sets the folder where the next dialog opens.
  EXPECT_EQ(dialogs.pickers_shown().back().start_dir, dir);
  EXPECT_TRUE(temp_files(dir).empty());
}

}  // namespace
}  // namespace rorer_edazuri::native_test
