/*
 * Drives the chat import commands through a headless shell: a scripted dialog answer stands for
 * the user's choice, the pick command turns the chosen path into a name, a size and a token, and
 * the chunk command reads with that token, an offset and a length. A dialog answer is queued
 * before the pick is invoked, and a read needs a token from an earlier pick. The tests pin the
 * exact error texts, the short and empty reads at the end of a file, and when a token stops
 * working.
 */
#include "app/native/native_chat_import.h"

#include <sys/stat.h>

#include "native/native_test_support.h"
#include "shell/shell_test_support.h"

namespace rorer_edazuri::native_test {
namespace {

using base::Json;
using host::PickOutcome;

class ChatImport : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse: dialogs refers into driver and dir
  // comes from f, so neither may move above what it uses.
  NativeHome f;
  std::unique_ptr<host::headless::HeadlessDriver> driver = testkit::start_shell();
  host::headless::ScriptedDialogs& dialogs = driver->backend().scripted_dialogs();
  fs::path dir = f.folder(f.profile() / "chats");

  host::IpcAnswer pick(const fs::path& path) {
    dialogs.answer_pick({path});
    return driver->invoke("pick_native_chat_import");
  }
  std::string token_of(const fs::path& path) {
    auto answer = pick(path);
    EXPECT_EQ(error_of(answer), "") << path;
    return json_of(answer).value("token", "");
  }
  host::IpcAnswer read(const std::string& token, std::uint64_t offset, std::uint64_t length) {
    return driver->invoke("read_native_chat_import_chunk", Json{{"token", token}, {"offset", offset}, {"length", length}});
  }
};

TEST_F(ChatImport, PickChecksTheNameAndTheKindOfFile) {
  dialogs.answer_pick_outcome(PickOutcome::cancelled_by_user());
  EXPECT_TRUE(driver->invoke("pick_native_chat_import").value.is_null());
  const auto shown = dialogs.pickers_shown().back();
  EXPECT_EQ(shown.title, "Import chats");
  EXPECT_EQ(shown.filters.front().name, "Chat exports");
  EXPECT_EQ(shown.filters.front().extensions,
            (std::vector<std::string>{"json", "jsonl", "ndjson", "csv", "md", "markdown"}));
  dialogs.answer_pick_outcome(PickOutcome::unanswered());
  EXPECT_EQ(error_of(driver->invoke("pick_native_chat_import")), "Import dialog closed unexpectedly.");
  dialogs.answer_pick_outcome(PickOutcome::not_local("smb://host/c.json"));
  EXPECT_EQ(error_of(driver->invoke("pick_native_chat_import")), "Only local filesystem paths are supported.");

  // A name that is nothing but ".json" has no extension in std::filesystem terms, so it belongs
  // with the refused names.
  const std::string extension_text = "Chat import must be a .json, .jsonl, .ndjson, .csv, or .md file.";
  for (const char* name : {"notes.txt", "noext", ".json"}) {
    EXPECT_EQ(error_of(pick(f.file(dir / name))), extension_text) << name;
  }
  for (const char* name : {"A.JSON", "b.markdown", "c.ndjson"}) {
    auto answer = pick(f.file(dir / name, 7));
    ASSERT_EQ(error_of(answer), "") << name;
    EXPECT_EQ(answer.json_text().substr(0, 9), "{\"name\":\"");  // name, size, token in that order
    EXPECT_EQ(json_of(answer)["name"], name);
    EXPECT_EQ(json_of(answer)["size"], 7);
  }
  const fs::path folder = f.folder(dir / "folder.json");
  EXPECT_EQ(error_of(pick(folder)), "Chat import is not a file: " + folder.string());
  EXPECT_EQ(error_of(pick(dir / "missing.json")),
            "Failed to inspect " + (dir / "missing.json").string() + ": No such file or directory");
  // The byte 0xff is never valid in UTF-8, so this name cannot go into JSON as it stands; the pick
  // still succeeds, under a fixed name.
  const fs::path odd = f.file(dir / "bad\xff.json");
  EXPECT_EQ(json_of(pick(odd))["name"], "chat-import.json");
}

TEST_F(ChatImport, AFifoIsRefusedWithoutBlocking) {
  const fs::path fifo = dir / "x.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a pipe for reading would wait for a writer: the answer must come at once instead.
  auto answer = pick(fifo);
  EXPECT_EQ(error_of(answer), "Chat import is not a file: " + fifo.string());
}

TEST_F(ChatImport, ChunksAreReadAtTheirOffsets) {
  std::string content;
  // The alphabet repeats every 26 bytes, so a read at a wrong offset shows. In the parallel reads
  // below, neighbours start 16 letters apart (10,000 mod 26) and cannot be mistaken for each
  // other.
  for (int k = 0; k < 200'000; ++k) content += static_cast<char>('a' + k % 26);
  const fs::path file = dir / "big.jsonl";
  testkit::write_file(file, content);
  const std::string token = token_of(file);
  EXPECT_EQ(read(token, 0, 10).bytes, content.substr(0, 10));
  // Five bytes are left here, so asking for 100 gives a short answer and no error.
  EXPECT_EQ(read(token, 199'995, 100).bytes, content.substr(199'995));
  auto at_end = read(token, 200'000, 5);
  EXPECT_EQ(at_end.kind, host::IpcAnswer::Kind::bytes);
  EXPECT_EQ(at_end.bytes, "");
  EXPECT_EQ(read(token, 900'000, 5).bytes, "");
  EXPECT_EQ(read(token, 0, 0).bytes, "");
  // 2^63 is one more than a signed 64-bit file offset can hold and is an error, while 2^63 - 1
  // still fits and is merely past the end, which reads as empty.
  EXPECT_EQ(error_of(read(token, std::uint64_t{1} << 63, 5)),
            "Failed to read " + file.string() + ": Invalid argument");
  EXPECT_EQ(read(token, (std::uint64_t{1} << 63) - 1, 5).bytes, "");

  // A file that grows after the pick reads beyond the size the pick reported.
  testkit::write_file(file, content + "tail");
  EXPECT_EQ(read(token, 200'000, 10).bytes, "tail");

  // Reads of one import at once each get their own offset's bytes.
  std::vector<std::future<host::IpcAnswer>> reads;
  for (std::uint64_t k = 0; k < 16; ++k) {
    reads.push_back(driver->invoke_async("read_native_chat_import_chunk",
                                         Json{{"token", token}, {"offset", k * 10'000}, {"length", 5'000}}));
  }
  for (std::uint64_t k = 0; k < reads.size(); ++k) EXPECT_EQ(reads[k].get().bytes, content.substr(k * 10'000, 5'000));
}

TEST_F(ChatImport, AChunkIsAtMostEightMebibytes) {
  const fs::path file = dir / "huge.json";
  testkit::write_file(file, std::string(8'388'608 + 100, 'z'));
  // An oversized length is cut to the limit without an error, so a caller has to go by the bytes
  // it received.
  EXPECT_EQ(read(token_of(file), 0, 20'000'000).bytes.size(), 8'388'608u);
}

TEST_F(ChatImport, TheNinthImportPushesOutTheFirst) {
  std::vector<std::string> tokens;
  for (int k = 0; k < 9; ++k) {
    // The files are 3 to 11 bytes long, so the length read back shows which file a token stands
    // for.
    tokens.push_back(token_of(f.file(dir / ("c" + std::to_string(k) + ".csv"), 3 + k)));
  }
  EXPECT_EQ(error_of(read(tokens[0], 0, 10)), "That import is no longer available -- pick the file again.");
  EXPECT_EQ(error_of(read("never issued", 0, 10)), "That import is no longer available -- pick the file again.");
  for (int k = 1; k < 9; ++k) EXPECT_EQ(read(tokens[k], 0, 100).bytes, std::string(3 + k, 'x'));
}

}  // namespace
}  // namespace rorer_edazuri::native_test
