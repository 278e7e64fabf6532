/*
 * Writes small or sparse files into a test profile and compares the type each is read as, or its
 * refusal text, with what is expected. A file passes through the path check, a grant issued on the
 * intake state and the blocking read, so a refusal can come from either the check or the read.
 * Builders for media boxes and tracker modules lay out bytes by hand, and some of these go
 * straight to the box walker and the module detector, without a file.
 */
#include "app/native/native_attachments.h"

#include <fcntl.h>

#include "app/native/native_content_sniffing.h"
#include "app/native/native_intents.h"
#include "base/clock.h"
#include "native/native_test_support.h"

namespace rorer_edazuri::native_test {
namespace {

namespace intents = native_intents;
using namespace std::string_literals;

const std::string kTooLarge = "Attachment is unavailable or too large.";

class Attachments : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so files and grants from one test are not seen by
  // another.
  NativeHome f;
  NativeIntakeState state;

  fs::path write(const std::string& name, const std::string& content) {
    testkit::write_file(f.profile() / name, content);
    return f.profile() / name;
  }
  // A file of `size` bytes that takes no room on the disk.
  fs::path sparse(const std::string& name, std::uint64_t size) {
    const fs::path path = f.profile() / name;
    // O_TRUNC lets a test reuse a name: the content starts empty and then grows to the new size as
    // a hole, which reads back as zero bytes.
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) throw std::runtime_error("no sparse file");
    return path;
  }
  base::Result<intents::InlineFile> read(const fs::path& path) {
    // The check's refusal is passed on as the read's own error, so callers need not know which
    // step refused.
    auto inspected = native_path_policy::check_attachment_path(path);
    if (!inspected) return std::move(inspected).take_error();
    auto grant = intents::issue_path_token(state, *inspected, NativeSourceKind::drop, NativeIntakeCheck::attachment,
                                           base::unix_millis_now());
    return intents::read_attachment_blocking(*grant);
  }
  // The type an attachment is read as, or its refusal.
  std::string outcome(const fs::path& path) {
    // Type and refusal share one string, so a table row can expect either.
    auto file = read(path);
    return file ? file->mime_type : file.error();
  }
};

TEST_F(Attachments, EachTypeIsReadUpToItsCapAndNoFurther) {
  struct Cap {
    const char* name;
    std::uint64_t cap;
  };
  const Cap caps[] = {
      {"notes.txt", intents::kTextCap},      {"song.mp3", intents::kAudioCap}, {"paper.pdf", intents::kDocumentCap},
      {"clip.mp4", intents::kVideoCap},      {"sheet.xls", intents::kDocumentCap}, {"data.zip", intents::kAudioCap},
  };
  for (const auto& [name, cap] : caps) {
    SCOPED_TRACE(name);
    auto at_cap = read(sparse(name, cap));
    ASSERT_TRUE(at_cap.ok()) << at_cap.error();
    EXPECT_EQ(at_cap->content.size(), cap);
    // One byte past the cap must be refused, not cut short.
    EXPECT_EQ(outcome(sparse(name, cap + 1)), kTooLarge);
  }
  // A transport-stream name is read under the video cap, and then is text too large for text.
  EXPECT_EQ(outcome(sparse("big.ts", 30'000'000)), kTooLarge);
}

TEST_F(Attachments, ContentTellsWhatTheExtensionHides) {
  std::string ole = "\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"s + std::string(100, '\0');
  // The four-byte tag sits at 1080 and ends the 1084-byte header; 1024 bytes then hold one pattern
  // of 64 rows, 4 channels and 4 bytes a cell.
  std::string tracker(1084 + 1024, '\0');
  tracker.replace(1080, 4, "M.K.");
  std::string ts(400, 'a');
  // Transport-stream packets are 188 bytes long and start with 0x47, so 400 bytes show three sync
  // bytes in step.
  ts[0] = ts[188] = ts[376] = 0x47;
  std::string m2ts(400, 'a');
  // Here each packet has a 4-byte prefix, making the stride 192: 4, 196, 388.
  m2ts[4] = m2ts[196] = m2ts[388] = 0x47;
  // Literals with a NUL inside need the s suffix; without it the first .sub row would be written
  // as an empty file. The same OLE bytes serve .dot and .pot, so there the extension picks the
  // type.
  const std::vector<std::pair<fs::path, std::string>> rows = {
      {write("a.plist", "bplist00\x01\x02"), "Binary property-list files are not supported. Convert the file to text first."},
      {write("b.plist", "<?xml version=\"1.0\"?><plist/>"), "application/xml"},
      {write("s.sub", "\x00\x00\x01\xba\x44"s), "VobSub .sub files are not supported as text attachments."},
      {write("s2.sub", "{1}{2}Hello"), "text/plain"},
      {write("f.mod", "\x1f\x8b\x08\x00"s), "Compiled Fortran .mod modules are not supported as text attachments."},
      {write("t.mod", tracker), "Tracker .mod audio files are not supported as text attachments."},
      {write("go.mod", "module example.com/x\n"), "text/plain"},
      {write("w.dot", ole), "application/msword"},
      {write("p.pot", ole), "application/vnd.ms-powerpoint"},
      {write("g.dot", "digraph { a -> b }"), "text/plain"},
      {write("v.ts", ts), "video/mp2t"},
      {write("v.mts", m2ts), "video/mp2t"},
      {write("code.ts", "export const x = 1;\n"), "text/plain"},
      {write("Dockerfile copy (1)", "FROM x"), "text/plain"},
      {write("pic.PNG", "\x89PNG"), "image/png"},
      {write("book.epub", "PK"), "application/octet-stream"},
  };
  for (const auto& [path, expected] : rows) EXPECT_EQ(outcome(path), expected) << path;

  // An empty file is valid and gives an empty base64 field, not an error.
  auto empty = read(write("empty.md", ""));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(intents::inline_file_json(std::move(*empty)), R"({"name":"empty.md","mimeType":"text/markdown","base64":""})");
  EXPECT_EQ(intents::mime_type_for_path(".env"), std::nullopt);
  EXPECT_EQ(intents::attachment_size_limit("audio/3gpp"), intents::kAudioCap);
  EXPECT_EQ(intents::attachment_size_limit("video/mp4"), intents::kVideoCap);
  EXPECT_EQ(intents::attachment_size_limit("text"), intents::kTextCap);
}

// An ISO media box: 32-bit size and type, or with `large` the 64-bit size form.
std::string box(const std::string& type, const std::string& payload, bool large = false) {
  // Writes the value big-endian: be(1, 4) gives 00 00 00 01.
  auto be = [](std::uint64_t value, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xff);
    return out;
  };
  // A 32-bit size of 1 announces that the real size follows the type in 8 bytes, so the header
  // counts 16 bytes instead of 8.
  if (large) return be(1, 4) + type + be(16 + payload.size(), 8) + payload;
  return be(8 + payload.size(), 4) + type + payload;
}
// The handler type must start 8 bytes into the hdlr payload, after the zeroed version, flags and
// reserved word.
std::string track(const std::string& handler, bool large = false) {
  return box("trak", box("mdia", box("hdlr", std::string(8, '\0') + handler + std::string(12, '\0')), large));
}

TEST_F(Attachments, ThreeGpFilesThatHoldOnlySoundAreAudio) {
  const std::string header = box("ftyp", "3gp4");
  // The moov box uses the 64-bit size form, so the track is found only if the walk steps over the
  // longer header.
  EXPECT_EQ(outcome(write("voice.3gp", header + box("moov", track("soun"), true))), "audio/3gpp");
  EXPECT_EQ(outcome(write("movie.3gp", header + box("moov", track("soun") + track("vide")))), "video/3gpp");
  // A box that claims more than there is ends the walk; what was found before counts.
  EXPECT_EQ(outcome(write("cut.3gp", header + box("moov", track("soun")) + "\xff\xff\xff\xff" + "moov")),
            "audio/3gpp");
  // The explicit length 8 keeps the leading NULs, which would otherwise end the literal at once.
  auto found = native_path_policy::find_boxes(box("free", "ab") + box("moov", "xyz") + std::string("\0\0\0\0moov", 8) + "tail",
                                              "moov");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], "xyz");
  EXPECT_EQ(found[1], "tail");  // size 0: to the end
  // The 64-bit size says 8, less than the 16 bytes its own header takes, so the box is not
  // reported.
  EXPECT_TRUE(native_path_policy::find_boxes(std::string("\0\0\0\1moov\0\0\0\0\0\0\0\x08", 16), "moov").empty());

  // A sound-only 3gp over the audio cap is refused by the final cap.
  std::string voice = header + box("moov", track("soun"));
  voice.resize(intents::kAudioCap + 1, '\0');
  EXPECT_EQ(outcome(write("long.3gp", voice)), kTooLarge);
}

TEST_F(Attachments, TheOldFifteenSampleLayoutIsToldByItsShape) {
  // Fifteen sample headers, one sample of 8 words, a song of one pattern, notes of known periods.
  std::string module(600 + 1024 + 16, '\0');
  // A 20-byte title and a 22-byte sample name put the first sample's big-endian length at 42.
  // Fifteen 30-byte headers then end at 470, and the song length, one more byte and 128 order
  // bytes bring the header to 600.
  module[42] = 0;
  module[43] = 8;  // 8 words
  module[45] = 64;  // volume
  module[470] = 1;  // song length
  // Each 4-byte cell keeps the low byte of its period in byte 1, so all 256 cells carry period
  // 214.
  for (std::size_t cell = 600; cell < 600 + 1024; cell += 4) module[cell + 1] = static_cast<char>(214);
  EXPECT_TRUE(native_path_policy::looks_like_tracker_module("mod", module));
  EXPECT_FALSE(native_path_policy::looks_like_tracker_module("txt", module));
  std::string noisy = module;
  // The period stays 214, but the upper half of byte 0 belongs to the sample number, which becomes
  // at least 32 where only fifteen samples exist.
  for (std::size_t cell = 600; cell < 600 + 24 * 4; cell += 4) noisy[cell] = 0x20;  // 24 bad cells
  EXPECT_FALSE(native_path_policy::looks_like_tracker_module("mod", noisy));
  std::string loud = module;
  // 64 is the highest volume the format allows, so 65 rules the module out.
  loud[45] = 65;
  EXPECT_FALSE(native_path_policy::looks_like_tracker_module("mod", loud));
  // One byte short of the 600-byte header.
  EXPECT_FALSE(native_path_policy::looks_like_tracker_module("mod", module.substr(0, 599)));
  EXPECT_EQ(outcome(write("old.mod", module)), "Tracker .mod audio files are not supported as text attachments.");
}

}  // namespace
}  // namespace rorer_edazuri::native_test
