/*
 * Builds files, links, pipes and sockets in a temporary profile and compares the path policy's
 * exact answers. The fixture tests describe their cases in tables and pass them to one runner,
 * which prepares the path, starts the watches, runs the check on another thread and then confirms
 * that nothing in the watched folders was opened or read. The remaining tests call the policy
 * directly for the facts it records, for names and path text, and for the sizes of its word lists.
 */
#include "app/native/native_path_policy.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>

#include <fmt/format.h>

#include "app/native/native_vocabulary.h"
#include "native/native_test_support.h"
#include "support/capture_log.h"

namespace rorer_edazuri::native_test {
namespace {

namespace policy = native_path_policy;
using Check = std::function<base::Result<InspectedNativePath>(const fs::path&)>;

// These texts are compared whole, so a change of wording in the policy has to be made here as
// well. The last three are taken from the policy's own constants and follow it by themselves.
const std::string kOutside = "Artifact path is outside the allowed artifact root.";
const std::string kSensitive = "Sensitive BRIX Bot state cannot be registered as an artifact.";
const std::string kExecutable = "Executable artifacts cannot be registered for native open/reveal.";
const std::string kNotGguf = "Only .gguf model files are supported for native model intake.";
const std::string kSymlink(policy::kSymlinkText);
const std::string kSpecial(policy::kSpecialFileText);
const std::string kNetwork(policy::kNetworkPathText);

// Binds the purpose by value into a Check, so that artifact and model cases fit the same table and
// the result outlives this call.
Check artifact(ArtifactPurpose purpose = ArtifactPurpose::training_output) {
  return [purpose](const fs::path& path) { return policy::check_artifact_path(purpose, path); };
}
const Check kModel = [](const fs::path& path) { return policy::check_model_path(path); };
const Check kAttachment = [](const fs::path& path) { return policy::check_attachment_path(path); };

// Keeps the policy's order, so the comparisons fix the order of operations as well as their
// presence.
std::vector<std::string> operation_names(const InspectedNativePath& inspected) {
  std::vector<std::string> names;
  for (auto operation : inspected.allowed_operations) names.emplace_back(wire_name(operation));
  return names;
}

// One trick: the path it hands over (made by `setup` in the fixture), the check it meets, and the
// exact answer: an error text, or the operations of an accepted path.
struct Trick {
  std::string name;
  // Runs before the watches start, so it may open and write files freely.
  std::function<fs::path(NativeHome&)> setup;
  Check check;
  // Empty means that the path must be accepted.
  std::string error;
  // Compared only when `error` is empty; a refused trick leaves it out.
  std::vector<std::string> operations = {};
};

// The tricks of one test share one home, and their files stay until the test ends. Names in a
// table must therefore not clash, and a trick that needs a missing folder relies on no earlier
// trick having made it.
class PathTricks : public ::testing::Test {
 protected:
  NativeHome fixture;
  // Declared after `fixture` because its initialiser uses it.
  fs::path outside = fixture.folder(fixture.profile() / "outside");

  void run(const Trick& trick) {
    SCOPED_TRACE(trick.name);
    // Must come before the watches: writing the fixture opens files, and those events would be
    // taken for the check's own.
    const fs::path path = trick.setup(fixture);
    // The outputs folder is created first if need be, since inotify cannot watch a folder that
    // does not exist. A watch covers the folder and its direct entries, not what lies deeper.
    OpenWatch watch_outputs(fixture.folder(fixture.outputs()));
    OpenWatch watch_outside(outside);
    OpenWatch watch_profile(fixture.profile());
    // Nothing may block: a check that opened a pipe for input would never come back.
    auto answer = std::async(std::launch::async, [&] { return trick.check(path); });
    // The limit makes a blocked check a failure here instead of a silent wait at get().
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto result = answer.get();
    if (trick.error.empty()) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(operation_names(*result), trick.operations);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), trick.error);
    }
    // The second call is made only when the check fails. It still has the names to show, because
    // the watch keeps what it has already read from the queue.
    EXPECT_TRUE(watch_outputs.touched().empty()) << *watch_outputs.touched().begin();
    EXPECT_TRUE(watch_outside.touched().empty()) << *watch_outside.touched().begin();
    EXPECT_TRUE(watch_profile.touched().empty()) << *watch_profile.touched().begin();
  }
};

TEST_F(PathTricks, ArtifactsStayInTheirFolderAndAwayFromTheStudiosState) {
  // Returns a setup that writes the named file below the outputs folder. It captures copies, as
  // the lambda runs long after this call has returned.
  auto in_outputs = [](std::string name, std::size_t size = 5) {
    return [name, size](NativeHome& f) { return f.file(f.outputs() / name, size); };
  };
  const std::vector<Trick> tricks = {
      {"climbing out with ..",
       [](NativeHome& f) {
         f.folder(f.outputs());
         // At the root of the file system, .. stays at the root, so with enough of them the path
         // ends at /etc/passwd however deep the temporary home lies.
         return f.outputs() / "../../../../../../../../../../../../../../../../etc/passwd";
       },
       artifact(), kOutside},
      {"a folder whose name extends the root's",
       [](NativeHome& f) { return f.file(f.studio() / "outputs-evil" / "x.txt"); }, artifact(), kOutside},
      {"through a folder link to /etc",
       [](NativeHome& f) {
         // The text of this path lies inside the root while the file it reaches does not, so a
         // comparison of text alone would accept it.
         fs::create_directory_symlink("/etc", f.folder(f.outputs()) / "link");
         return f.outputs() / "link" / "passwd";
       },
       artifact(), kOutside},
      {"the root itself", [](NativeHome& f) { return f.folder(f.outputs()); }, artifact(), "", {"reveal"}},
      {"an openable file in any case", in_outputs("run1/metrics.JSON"), artifact(), "", {"reveal", "open"}},
      {"a model file is revealed only", in_outputs("run1/model.safetensors"), artifact(), "", {"reveal"}},
      {"inside a folder named AUTH", in_outputs("AUTH/x.txt"), artifact(), kSensitive},
      {"a file named Pid", in_outputs("Pid"), artifact(), kSensitive},
      {"a database's write-ahead log", in_outputs("auth.db-wal"), artifact(), kSensitive},
      {"a database's journal", in_outputs("studio.db-journal"), artifact(), kSensitive},
      {"a name that only begins with auth", in_outputs("authentic.txt"), artifact(), "", {"reveal", "open"}},
      {"a shell script", in_outputs("run.SH"), artifact(), kExecutable},
      {"a folder named like a library", [](NativeHome& f) { return f.folder(f.outputs() / "tool.so"); }, artifact(),
       kExecutable},
      {"a log in the logs folder", [](NativeHome& f) { return f.file(f.studio() / "logs" / "x.log"); },
       artifact(ArtifactPurpose::diagnostic_log), "", {"reveal", "open"}},
      {"no root yet",
       [](NativeHome& f) {
         // The file itself exists; what is missing is the export folder, and the answer has to
         // name that.
         f.file(f.studio() / "exports-later.txt");
         return f.studio() / "exports-later.txt";
       },
       artifact(ArtifactPurpose::export_file), "Artifact root is not available."},
  };
  for (const auto& trick : tricks) run(trick);
}

TEST_F(PathTricks, LinksAreRefusedWhereTheyStand) {
  const std::vector<Trick> tricks = {
      {"a final symbolic link",
       [this](NativeHome& f) {
         // The target is a regular .gguf file, which leaves the link as the sole reason for the
         // refusal.
         f.file(outside / "target.gguf");
         fs::create_symlink(outside / "target.gguf", f.profile() / "link.gguf");
         return f.profile() / "link.gguf";
       },
       kModel, kSymlink},
      {"a dangling link",
       [](NativeHome& f) {
         // A check that followed the link would report a missing file; the expected text shows
         // that the link itself is looked at.
         fs::create_symlink(f.profile() / "nowhere.gguf", f.profile() / "dangling.gguf");
         return f.profile() / "dangling.gguf";
       },
       kModel, kSymlink},
      {"a link to itself",
       [](NativeHome& f) {
         // Following this one would end in the system's error about too many links, not in the
         // policy's own text.
         fs::create_symlink(f.profile() / "loop.gguf", f.profile() / "loop.gguf");
         return f.profile() / "loop.gguf";
       },
       kModel, kSymlink},
      // A hard link is the file at that path: it is judged where it stands, as any other name.
      {"a hard link inside the root to a file outside",
       [this](NativeHome& f) {
         f.file(outside / "secret.txt");
         fs::create_hard_link(outside / "secret.txt", f.folder(f.outputs()) / "hard.txt");
         return f.outputs() / "hard.txt";
       },
       artifact(), "", {"reveal", "open"}},
  };
  for (const auto& trick : tricks) run(trick);
}

TEST_F(PathTricks, PathTextIsJudgedBeforeTheFileSystemIsAsked) {
  using namespace std::string_literals;
  // The first four shares are refused for their form, and the one that also holds a NUL shows that
  // the network form is judged before the NUL. The long path is filled to exactly 4,097 bytes: a
  // profile path of 30 bytes gets a separator and 4,066 letters. The long name has 256 letters
  // before its extension, more than the 255 bytes that Linux file systems commonly take.
  const std::vector<Trick> tricks = {
      {"a NUL that would cut the name short",
       [](NativeHome& f) {
         f.file(f.profile() / "a.gguf");
         // The s suffix keeps the NUL inside the string. A system call would stop reading at it
         // and find a.gguf, which exists, so the file system would raise no objection.
         return fs::path((f.profile() / "a.gguf").string() + "\0.txt"s);
       },
       kModel, std::string(policy::kNulText)},
      {"a share with forward slashes", [](NativeHome&) { return fs::path("//srv/share/m.gguf"); }, kModel, kNetwork},
      {"a share with backslashes", [](NativeHome&) { return fs::path(R"(\\srv\share\m.gguf)"); }, kModel, kNetwork},
      {"a verbatim share", [](NativeHome&) { return fs::path(R"(\\?\UNC\s\m.gguf)"); }, kModel, kNetwork},
      {"a share whose name also holds a NUL", [](NativeHome&) { return fs::path("//s/x\0"s); }, kModel, kNetwork},
      {"a path of 4,097 bytes",
       [](NativeHome& f) { return f.profile() / (std::string(4097 - f.profile().string().size() - 1, 'a')); }, kModel,
       "Path is not available: File name too long"},
      {"a name of 256 bytes", [](NativeHome& f) { return f.profile() / (std::string(256, 'b') + ".gguf"); }, kModel,
       "Path is not available: File name too long"},
  };
  for (const auto& trick : tricks) run(trick);
}

TEST_F(PathTricks, OnlyRegularFilesAndFoldersOfTheRightKind) {
  // Linux takes a trailing dot, a trailing space and full-width letters as plain parts of a name,
  // so those three names do not end in .gguf. The override character makes the attachment's name
  // display as if it ended in jpg, though the bytes after the last dot are something else.
  const std::vector<Trick> tricks = {
      {"a named pipe",
       [](NativeHome& f) {
         ::mkfifo((f.profile() / "pipe.gguf").c_str(), 0600);
         return f.profile() / "pipe.gguf";
       },
       kModel, kSpecial},
      {"a socket",
       [](NativeHome& f) {
         const fs::path path = f.profile() / "sock.gguf";
         // Binding creates the entry in the folder, and it stays there after the descriptor is
         // closed.
         int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         // Copies at most one byte less than the field holds; the zeroed structure supplies the
         // terminator.
         path.string().copy(address.sun_path, sizeof address.sun_path - 1);
         ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
         ::close(fd);
         return path;
       },
       kModel, kSpecial},
      {"a device", [](NativeHome&) { return fs::path("/dev/null"); }, kModel, kSpecial},
      {"a folder named like a model", [](NativeHome& f) { return f.folder(f.profile() / "x.gguf"); }, kModel,
       "Only GGUF model files are supported for native model intake."},
      {"an upper-case extension", [](NativeHome& f) { return f.file(f.profile() / "MODEL.GGUF"); }, kModel, "",
       {"validate-model", "load-model", "reveal"}},
      {"full-width letters", [](NativeHome& f) { return f.file(f.profile() / "model.ｇｇｕｆ"); }, kModel, kNotGguf},
      {"a trailing dot", [](NativeHome& f) { return f.file(f.profile() / "model.gguf."); }, kModel, kNotGguf},
      {"a trailing space", [](NativeHome& f) { return f.file(f.profile() / "model.gguf "); }, kModel, kNotGguf},
      {"a right-to-left override hiding the real extension",
       [](NativeHome& f) { return f.file(f.profile() / "report.txt\u202Egpj"); }, kAttachment,
       std::string("Unsupported attachment type. Supported: .pdf, .txt, .md")},
  };
  for (auto trick : tricks) {
    // The attachment refusal lists 429 extensions: only its head is compared here.
    if (trick.error.starts_with("Unsupported attachment")) {
      // This branch does not go through run(), so neither the watches nor the time limit apply to
      // it.
      SCOPED_TRACE(trick.name);
      auto result = trick.check(trick.setup(fixture));
      ASSERT_FALSE(result.ok());
      EXPECT_TRUE(result.error().starts_with(trick.error)) << result.error();
      continue;
    }
    run(trick);
  }
}

TEST(PathPolicy, InspectionRecordsWhatTheFileIs) {
  NativeHome f;
  // The tab is a legal part of the name, and the label below must show it as a space.
  const fs::path file = f.file(f.profile() / "Tab\there.gguf", 7);
  set_mtime_ms(file, 1'700'000'000'123);
  auto inspected = policy::check_model_path(file);
  ASSERT_TRUE(inspected.ok()) << inspected.error();
  EXPECT_EQ(inspected->canonical_path, fs::canonical(file));
  EXPECT_EQ(inspected->display_label, "Tab here.gguf");
  EXPECT_EQ(inspected->size_bytes, 7u);
  EXPECT_EQ(inspected->modified_ms, 1'700'000'000'123u);
  // Device and inode numbers are expected in lower-case hex without padding; 255 would read "ff".
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(inspected->device_id, fmt::format("{:x}", info.st_dev));
  EXPECT_EQ(inspected->file_id, fmt::format("{:x}", info.st_ino));

  // Before 1970 there is no modification time; a folder has no size.
  set_mtime_ms(file, -1500);
  // The time set was -1500 ms, stored as -2 s plus 500 ms. The file is still accepted, with the
  // time left absent.
  EXPECT_EQ(policy::check_model_path(file)->modified_ms, std::nullopt);
  auto folder = policy::inspect_intake_path(f.profile());
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(folder->path_type, NativePathType::directory);
  EXPECT_EQ(folder->size_bytes, std::nullopt);
  // The root has no last name to show, so the label falls back to a fixed text.
  EXPECT_EQ(policy::display_label("/"), "Selected path");
  // A name of 200 letters is cut to 160.
  EXPECT_EQ(policy::display_label(fs::path("/x") / std::string(200, 'n')), std::string(160, 'n'));
  // The name holds just control characters and a space: U+0001, then U+0085 and U+009F in their
  // two-byte UTF-8 form. Nothing visible remains, so the fallback applies again.
  EXPECT_EQ(policy::display_label("/x/\x01\xc2\x85 \xc2\x9f"), "Selected path");
}

TEST(PathPolicy, DatasetsAndAttachmentsByTheirNames) {
  NativeHome f;
  EXPECT_TRUE(policy::check_dataset_path(f.file(f.profile() / "data.JSONL")).ok());
  EXPECT_EQ(policy::check_dataset_path(f.file(f.profile() / "data.tsv")).error(),
            "Unsupported training dataset type. Supported: .csv, .json, .jsonl, .parquet");
  EXPECT_EQ(policy::check_dataset_path(f.profile()).error(), "Only files can be imported as training datasets.");
  // notes.md passes by its extension, while names such as "Makefile (3)" have none and must be
  // recognised once the copy suffix is gone.
  for (const char* accepted : {".gitignore", "Makefile (3)", "LICENSE - Copy", "notes.md", "Dockerfile copy (1)"}) {
    EXPECT_TRUE(policy::check_attachment_path(f.file(f.profile() / accepted)).ok()) << accepted;
  }
  auto refused = policy::check_attachment_path(f.file(f.profile() / "archive.7z"));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().ends_with(", .mpeg, .wmv, .flv, .3gp, .3g2, .ogv, .m2ts")) << refused.error();
  // One dot for each of the 429 extensions, and one that ends "Unsupported attachment type."
  EXPECT_EQ(std::count(refused.error().begin(), refused.error().end(), '.'), 429 + 1);
  // The capture has to exist before the refusal that it is meant to record.
  testkit::CapturedLog log;
  EXPECT_EQ(policy::check_attachment_path(f.profile()).error(), "Only files can be attached to a chat.");
  // The refusal leaves its cause in the log, where the support report finds it.
  EXPECT_TRUE(log.contains(log::Level::Info, "Refused: Only files can be attached to a chat."));
}

TEST(PathPolicy, WellKnownNamesLoseTheirCopySuffixesOnly) {
  // Suffixes come off one after another: "LICENSE - Copy (2)" loses "(2)" and then "- Copy". A
  // bare number is not a suffix unless "copy" stands before it, the brackets must hold digits, and
  // a name that is nothing but a suffix is not known.
  const std::vector<std::pair<const char*, bool>> names = {
      {"Makefile (2)", true},    {"Dockerfile copy", true},      {"README copy 3", true},
      {"LICENSE - Copy", true},  {"LICENSE - Copy (2)", true},   {"README 2", false},
      {"(2)", false},            {" copy", false},               {"readme (x)", false},
      {".env", false},           {"CODEOWNERS", true},           {"makefile.bak", false},
  };
  for (const auto& [name, known] : names) EXPECT_EQ(policy::is_well_known_text_name(name), known) << name;
}

TEST(PathPolicy, TheTextCheckTellsNetworkFormsFromDrivePaths) {
  using namespace std::string_literals;
  // A verbatim path passes when a drive letter, a colon and a backslash follow the prefix; without
  // that last backslash it counts as a network form. Empty text passes too, so this check does not
  // tell whether a path was given.
  const std::vector<std::pair<std::string, std::string>> texts = {
      {R"(\\?\C:\models\a.gguf)", ""},        {R"(\\?\UNC\server\share\a.gguf)", kNetwork},
      {R"(\\?\Volume{1}\a.gguf)", kNetwork},  {R"(\\?\C:)", kNetwork},
      {R"(\\.\device)", kNetwork},            {"/models/a\0b"s, std::string(policy::kNulText)},
      {"", ""},                               {"/a/b.gguf", ""},
  };
  for (const auto& [text, error] : texts) {
    auto checked = policy::check_intake_path_text(text);
    EXPECT_EQ(checked.ok() ? "" : checked.error(), error) << text;
  }
}

// The counts reveal an entry lost or added by accident. A deliberate change to a list needs its
// new number here, and for attachment extensions also in the test that counts the dots of the
// refusal.
TEST(Vocabulary, ListsAreComplete) {
  const auto& words = native_vocabulary::vocabulary();
  EXPECT_EQ(words.well_known_text_names.size(), 48u);
  EXPECT_EQ(words.attachment_groups.size(), 9u);
  std::size_t extensions = 0;
  for (const auto& group : words.attachment_groups) extensions += group.size();
  EXPECT_EQ(extensions, 429u);
  EXPECT_EQ(words.attachment_groups[5].size(), 284u);  // the text list
  EXPECT_EQ(words.attachment_groups[4].size(), 72u);   // the binary list
  EXPECT_EQ(words.document_extensions.size(), 25u);
  EXPECT_EQ(words.mime_types.size(), 55u);
  EXPECT_EQ(words.save_filters.size(), 24u);
  EXPECT_EQ(words.sensitive_folder_names.size(), 25u);
  // The text list is asked with a bare word, without a leading dot, and a whole file name can
  // stand in it.
  EXPECT_TRUE(words.is_text_extension("dockerfile"));
  EXPECT_TRUE(words.is_binary_extension("safetensors"));
  EXPECT_EQ(words.mime_type("m2ts"), "video/mp2t");
}

}  // namespace
}  // namespace rorer_edazuri::native_test
