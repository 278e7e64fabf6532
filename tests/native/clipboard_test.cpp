/*
 * Puts file lists, text and pictures on an in-memory clipboard and checks what the shell's two
 * clipboard commands answer. The file command returns a JSON list with name, type and base64
 * content, skipping entries it will not read, and fails when none is left; the picture command
 * returns raw bytes, empty when there is no picture to give. The clipboard has to be filled before
 * a command is invoked, and the order of the paths decides which files are returned.
 */
#include "app/native/native_clipboard.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/crypto.h"
#include "native/native_test_support.h"
#include "shell/shell_test_support.h"

namespace rorer_edazuri::native_test {
namespace {

using base::Json;

// A file of `size` zero bytes that takes no room on the disk.
fs::path sparse(const fs::path& path, std::uint64_t size) {
  // resize_file works on an existing file only, so an empty one is created first.
  testkit::write_file(path, "");
  fs::resize_file(path, size);
  return path;
}

class ClipboardFiles : public ::testing::Test {
 protected:
  NativeHome f;
  std::unique_ptr<host::headless::HeadlessDriver> driver = testkit::start_shell();
  host::headless::MemoryClipboard& clipboard = driver->backend().memory_clipboard();
  fs::path dir = f.folder(f.profile() / "copied");

  // The names answered, or the error.
  std::vector<std::string> names(std::vector<fs::path> paths, std::string* error = nullptr) {
    clipboard.put_files(std::move(paths));
    auto answer = driver->invoke("read_native_clipboard_files");
    if (error) *error = error_of(answer);
    std::vector<std::string> found;
    if (answer.kind != host::IpcAnswer::Kind::json) return found;
    for (const auto& file : json_of(answer)) found.push_back(file["name"]);
    return found;
  }
};

TEST_F(ClipboardFiles, TheFirstEightReadableFilesAmongTheFirst32) {
  std::vector<fs::path> paths;
  paths.push_back(f.folder(dir / "folder.txt"));
  // The link is passed over although its target is an ordinary readable file.
  fs::create_symlink(f.file(dir / "target.txt"), dir / "link.txt");
  paths.push_back(dir / "link.txt");
  paths.push_back(f.file(dir / "empty.txt", 0));
  // Reading this device would never reach an end, and opening the pipe below could wait for a
  // writer.
  paths.push_back("/dev/zero");
  ASSERT_EQ(::mkfifo((dir / "pipe.txt").c_str(), 0600), 0);
  paths.push_back(dir / "pipe.txt");
  paths.push_back(f.file(dir / "untyped.qqq"));
  paths.push_back(dir / "missing.txt");
  // Seven unusable entries come first, so f0 is at index 7 and the eight files answered are at 7
  // to 14. Sizes from 10 bytes up tell their contents apart.
  for (int k = 0; k < 33; ++k) paths.push_back(f.file(dir / ("f" + std::to_string(k) + ".txt"), 10 + k));
  ASSERT_EQ(paths.size(), 40u);
  clipboard.put_files(paths);
  auto answer = driver->invoke("read_native_clipboard_files");
  ASSERT_EQ(error_of(answer), "");
  Json files = json_of(answer);
  ASSERT_EQ(files.size(), 8u);
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(files[k]["name"], "f" + std::to_string(k) + ".txt");
    EXPECT_EQ(files[k]["mimeType"], "text/plain");
    EXPECT_EQ(files[k]["base64"], base::base64_encode(base::as_bytes(std::string(10 + k, 'x'))));
  }
  EXPECT_EQ(answer.json_text().substr(0, 10), "[{\"name\":\"");

  // Readable files only beyond the 32nd entry are never looked at.
  std::vector<fs::path> late(paths.begin(), paths.begin() + 7);
  while (late.size() < 32) late.push_back(dir / "missing.txt");
  // This readable file is at index 32, one past the last entry considered.
  late.push_back(dir / "f0.txt");
  std::string error;
  EXPECT_TRUE(names(late, &error).empty());
  EXPECT_EQ(error, "Clipboard does not contain readable local files.");
}

TEST_F(ClipboardFiles, CapsAndTheBudgetAreAppliedInOrder) {
  const fs::path video1 = sparse(dir / "one.mp4", 40'000'000);
  const fs::path video2 = sparse(dir / "two.mp4", 40'000'000);
  const fs::path image = sparse(dir / "three.png", 1'000'000);
  // The second video would bring the total to 80,000,000 bytes and is skipped, yet the picture
  // after it is taken: a file that does not fit does not end the scan.
  EXPECT_EQ(names({video1, video2, image}), (std::vector<std::string>{"one.mp4", "three.png"}));
  // Exactly 20 MiB is still accepted. The larger PDF is refused although a 40,000,000 byte video
  // passed above, so the cap depends on the kind of file.
  const fs::path pdf_at_cap = sparse(dir / "cap.pdf", 20'971'520);
  const fs::path pdf_over = sparse(dir / "over.pdf", 30'000'000);
  EXPECT_EQ(names({pdf_over, pdf_at_cap}), (std::vector<std::string>{"cap.pdf"}));
}

TEST_F(ClipboardFiles, AnEmptyClipboardIsNoList) {
  std::string error;
  ASSERT_TRUE(clipboard.write_text("just text"));
  EXPECT_EQ(error_of(driver->invoke("read_native_clipboard_files")),
            "The clipboard contents were not available in the requested format or the clipboard is empty.");
}

TEST_F(ClipboardFiles, APictureComesBackAsPngBytes) {
  auto png = [&] { return driver->invoke("read_native_clipboard_png"); };
  auto none = png();
  EXPECT_EQ(none.kind, host::IpcAnswer::Kind::bytes);
  EXPECT_EQ(none.bytes, "");
  // The length 18 covers the 17 written characters and the literal's closing zero byte, so the
  // comparison includes a zero byte too.
  const std::string picture("\x89PNG\r\n\x1a\n-picture-", 18);
  clipboard.put_png(picture);
  EXPECT_EQ(png().bytes, picture);
  // One byte over the limit is answered like an empty clipboard, with no error.
  clipboard.put_png(std::string(native_clipboard::kMaxClipboardPng + 1, 'p'));
  EXPECT_EQ(png().bytes, "");
}

}  // namespace
}  // namespace rorer_edazuri::native_test
