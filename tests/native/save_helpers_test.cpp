/*
 * Checks the helpers that take a proposed file name to a finished file: names are cleaned or
 * replaced by a default, a free name is found beside existing files, and content goes through a
 * temporary file that is then moved into place. The folder of the last save is remembered in a
 * small text file and is checked again when loaded. The helpers are called directly, without a
 * shell, and the tests that touch the disk each build their own home.
 */
#include "app/native/native_file_dialogs.h"

#include <sys/stat.h>

#include "native/native_test_support.h"
#include "platform/owned_files.h"

namespace rorer_edazuri::native_test {
namespace {

using namespace native_file_dialogs;

TEST(SaveNames, SanitizeTable) {
  // Forbidden characters become one underscore each, counted by character and not by byte: the
  // three bytes of U+202E give a single `_`. Trailing dots and spaces are dropped, and a name with
  // nothing left becomes `download`. Reserved device names match in any letter case and with a
  // space before the dot, but `COM10` and `LPT0` are ordinary names. Some literals are split
  // because a following `e` or `c` would be read as part of the hex escape.
  const std::pair<std::string, std::string> rows[] = {
      {"a<b>c?.txt", "a_b_c_.txt"},
      {"notes. . .", "notes"},
      {"...", "download"},
      {" ", "download"},
      {"", "download"},
      {"con.txt", "_con.txt"},
      {"Com1 .log", "_Com1 .log"},
      {"COM10.txt", "COM10.txt"},
      {"LPT0", "LPT0"},
      {"console.txt", "console.txt"},
      {"nul", "_nul"},
      {"\xe2\x80\xae" "exe.txt", "_exe.txt"},  // U+202E, the right-to-left override
      {"a\tb\x7f" "c\xc2\x85.txt", "a_b_c_.txt"},
      {".env", ".env"},
      {"a/b\\c:d*e|f\"g", "a_b_c_d_e_f_g"},
      {"caf\xc3\xa9 menu.txt", "caf\xc3\xa9 menu.txt"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(sanitize_file_name(in), out) << in;
}

TEST(SaveNames, SanitizeCutsLongNamesAtCharacterBoundaries) {
  // The 300 bytes come down to 240: the five of `.json` are kept and the stem gets the remaining
  // 235.
  const std::string json(295, 'n');
  EXPECT_EQ(sanitize_file_name(json + ".json"), std::string(235, 'n') + ".json");
  // The last dot starts a 40-byte tail: too long to keep as an extension.
  const std::string tail = "." + std::string(39, 't');
  // Also 300 bytes, but with no extension to keep the cut is simply made after 240, and the tail
  // is lost.
  EXPECT_EQ(sanitize_file_name(std::string(260, 'n') + tail), std::string(240, 'n'));
  // A three-byte character straddling byte 235 moves the cut back to its start.
  const std::string multibyte = std::string(234, 'n') + "\xe2\x82\xac" + std::string(58, 'n') + ".json";
  // The character fills bytes 234 to 236, so the stem ends at 234 and the result is 239 bytes, one
  // below the limit.
  const std::string cut = sanitize_file_name(multibyte);
  EXPECT_EQ(cut, std::string(234, 'n') + ".json");
  EXPECT_LE(cut.size(), 240u);
}

TEST(SaveNames, ExportAndLogArchiveNames) {
  // Both kinds of slash separate folders, and the last real component is the name: `a/./b.csv/.`
  // gives `b.csv`. Inputs that leave no name, such as `..`, a bare drive or a network share, get
  // the default, as does invalid UTF-8. A trailing dot is kept here, although `sanitize_file_name`
  // would remove it.
  const std::pair<std::string, std::string> exports[] = {
      {"../../etc/passwd", "passwd"},       {"..\\..\\x.json", "x.json"},
      {"C:evil.json", "evil.json"},         {"C:\\x\\summary.json", "summary.json"},
      {"reports/summary.json", "summary.json"}, {"dir/", "dir"},
      {"..", "vozev-export.json"},          {"", "vozev-export.json"},
      {"C:", "vozev-export.json"},          {"\\\\server\\share", "vozev-export.json"},
      {"name.", "name."},                   {"a/./b.csv/.", "b.csv"},
      {"bad\xff.json", "vozev-export.json"},
  };
  for (const auto& [in, out] : exports) EXPECT_EQ(export_file_name(in), out) << in;
  // Log archives are held to a stricter rule: the name must end in lower-case `.zip` and must not
  // start with a dot. The length of 7 is passed because a string built from the bare literal would
  // stop at the embedded NUL.
  const std::pair<std::string, std::string> logs[] = {
      {"../../x.zip", "x.zip"},   {"a:b.zip", "b.zip"},         {"C:\\Users\\me\\logs.zip", "logs.zip"},
      {".h.zip", "vozev-logs.zip"}, {"x.ZIP", "vozev-logs.zip"}, {"abc", "vozev-logs.zip"},
      {".zip", "vozev-logs.zip"}, {"", "vozev-logs.zip"},       {"x.txt", "vozev-logs.zip"},
      {std::string("a\0b.zip", 7), "vozev-logs.zip"},
  };
  for (const auto& [in, out] : logs) EXPECT_EQ(log_export_file_name(in), out) << in;
}

// The number goes before the last dot and counting starts at 2. A leading dot does not begin an
// extension, so `.env` becomes `.env (2)`.
TEST(SaveNames, FreeNamesSkipWhatIsTaken) {
  NativeHome f;
  const fs::path dir = f.folder(f.profile() / "out");
  f.file(dir / "a.txt");
  EXPECT_EQ(unique_destination_path(dir, "a.txt").value(), dir / "a (2).txt");
  f.file(dir / "a (2).txt");
  EXPECT_EQ(unique_destination_path(dir, "a.txt").value(), dir / "a (3).txt");
  f.file(dir / "archive.tar.gz");
  EXPECT_EQ(unique_destination_path(dir, "archive.tar.gz").value(), dir / "archive.tar (2).gz");
  f.file(dir / ".env");
  EXPECT_EQ(unique_destination_path(dir, ".env").value(), dir / ".env (2)");
  f.file(dir / "name.");
  EXPECT_EQ(unique_destination_path(dir, "name.").value(), dir / "name (2).");
  f.folder(dir / "README");  // a folder takes the name as well as a file does
  EXPECT_EQ(unique_destination_path(dir, "README").value(), dir / "README (2)");
  fs::create_symlink(dir / "gone", dir / "link.txt");  // so does a dangling link
  EXPECT_EQ(unique_destination_path(dir, "link.txt").value(), dir / "link (2).txt");
  EXPECT_EQ(unique_destination_path(dir, "free.txt").value(), dir / "free.txt");

  f.file(dir / "full.log");
  // Together with `full.log` itself this takes 999 names, after which the search gives up with an
  // error instead of counting on.
  for (int n = 2; n <= 999; ++n) f.file(dir / ("full (" + std::to_string(n) + ").log"), 0);
  auto none = unique_destination_path(dir, "full.log");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Could not find a free name for full.log in " + fs::canonical(dir).string());
}

TEST(SaveFolder, RememberedFolderMustStillBeAnAbsoluteFolder) {
  NativeHome f;
  const fs::path config = f.profile() / "config";
  const fs::path out = f.folder(f.profile() / "exports");
  EXPECT_EQ(load_save_dir(std::nullopt), std::nullopt);
  // The config folder does not exist yet; a missing record means no remembered folder, not an
  // error.
  EXPECT_EQ(load_save_dir(config), std::nullopt);
  // The path of the saved file is passed in, and its parent folder is what gets stored.
  remember_save_dir(config, out / "a.json");
  EXPECT_EQ(testkit::read_file(config / "last-save-dir.txt"), out.string());  // no line end
  EXPECT_EQ(load_save_dir(config), out);
  // A line end added by an editor must not become part of the folder's name.
  testkit::write_file(config / "last-save-dir.txt", out.string() + "\r\n");
  EXPECT_EQ(load_save_dir(config), out);
  remember_save_dir(config, "a.json");  // a bare name has no absolute folder: nothing is written
  EXPECT_EQ(load_save_dir(config), out);
  // The three texts are a relative path, a path to a regular file and a folder that does not
  // exist. Each is ignored when loading, so a stale record cannot choose the folder.
  for (const std::string& text : {std::string("exports"), (out / "file").string(), (f.profile() / "deleted").string()}) {
    f.file(out / "file");
    testkit::write_file(config / "last-save-dir.txt", text);
    EXPECT_EQ(load_save_dir(config), std::nullopt) << text;
  }
}

TEST(SaveTemp, WritesThroughATemporaryFileAndLeavesNothingOnFailure) {
  NativeHome f;
  const fs::path dir = f.folder(f.profile() / "out");
  const fs::path target = dir / "a.json";
  testkit::write_file(target, "old");
  // Having no target is a success that writes nothing, and the empty result passes that on to the
  // caller.
  EXPECT_EQ(write_file_via_temp(std::nullopt, "x").value(), std::nullopt);
  EXPECT_EQ(write_file_via_temp(target, "new").value(), target);
  EXPECT_EQ(testkit::read_file(target), "new");

  // The move fails (a folder is in the way): the temporary file goes and the folder stays.
  const fs::path blocked = f.folder(dir / "blocked.json");
  f.file(blocked / "inside");
  auto failed = write_file_via_temp(blocked, "x");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Failed to save " + blocked.string() + ": ")) << failed.error();
  EXPECT_TRUE(fs::is_directory(blocked));

  // Here the failure comes from creating the temporary file, before there is any content to write,
  // and the message names the target, not the temporary file.
  auto unpreparable = ExportTempFile::create(dir / "missing" / "a.json");
  ASSERT_FALSE(unpreparable);
  EXPECT_EQ(unpreparable.error(), "Failed to prepare " + (dir / "missing" / "a.json").string() + ": No such file or directory");

  // A forgotten temporary file in this folder would show up as an extra entry. The names are
  // sorted because directory iteration has no fixed order.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir)) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a.json", "blocked.json"}));
}

TEST(SaveTemp, MovingWithoutReplacingKeepsTheFileThere) {
  NativeHome f;
  const fs::path dir = f.folder(f.profile() / "out");
  testkit::write_file(dir / "taken.zip", "theirs");
  auto temp = ExportTempFile::create(dir / "taken.zip");
  ASSERT_TRUE(temp) << temp.error();
  ASSERT_TRUE(temp->append("ours"));
  // Tells a name that is already in use from other reasons for a failed move, so that a caller
  // knows when trying another name makes sense.
  bool taken = false;
  EXPECT_FALSE(temp->commit_without_replacing(&taken));
  EXPECT_TRUE(taken);
  EXPECT_EQ(testkit::read_file(dir / "taken.zip"), "theirs");
  // The failed move leaves the temporary file and its content intact, so just the destination
  // changes and nothing is written again.
  temp->retarget(dir / "taken (2).zip");
  ASSERT_TRUE(temp->commit_without_replacing(&taken));
  EXPECT_EQ(testkit::read_file(dir / "taken (2).zip"), "ours");
}

TEST(SaveTokens, PiecesAreRandomLowerHex) {
  const std::string token = random_token64();
  EXPECT_EQ(token.size(), 64u);
  // Finding no character outside the set means that the whole token is lower-case hex.
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(random_token64(), token);
}

}  // namespace
}  // namespace rorer_edazuri::native_test
