// The prepared bundle's files: the atomic write, the metadata file, loading with its checks,
// removal, and the decoding of key and signature texts.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include <filesystem>

#include "app/desktop_update/prepared_bundle.h"
#include "app/native/native_path_lease.h"
#include "base/crypto.h"
#include "base/text.h"
#include "support/temp_home.h"

namespace rorer_edazuri::desktop_updater {
namespace {

namespace fs = std::filesystem;
using testkit::read_file;
using testkit::TempDir;
using testkit::write_file;

// An update waits on disk as two files: the bundle itself and a small JSON metadata file that
// holds its version, size and digest. The tests follow that pair from the atomic write through the
// metadata's text form to loading, which reads the metadata first and returns the bytes only if
// version, size and digest all agree. The LoadPreparedBundle fixture writes pairs that may
// disagree on purpose, so each check can be made to fail alone. The last test covers the decoding
// of signature texts.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Entries of `folder` other than `kept`: what a write left behind.
std::vector<std::string> leftovers(const fs::path& folder, const std::vector<std::string>& kept = {}) {
  std::vector<std::string> names;
  // Looks at direct entries only, so files inside a kept folder are not reported.
  for (const auto& entry : fs::directory_iterator(folder)) {
    const auto name = entry.path().filename().string();
    if (std::find(kept.begin(), kept.end(), name) == kept.end()) names.push_back(name);
  }
  return names;
}

TEST(AtomicWrite, CreatesMissingFoldersAndReplacesTheFile) {
  TempDir dir;
  const fs::path target = dir.path() / "a" / "b" / "bundle";
  // Neither "a" nor "b" exists yet, so the first write has to create both; the second then meets
  // an existing file.
  ASSERT_TRUE(write_file_atomic(target, bytes_of("first")).ok());
  ASSERT_TRUE(write_file_atomic(target, bytes_of("second")).ok());
  EXPECT_EQ(read_file(target), "second");
  EXPECT_TRUE(leftovers(target.parent_path(), {"bundle"}).empty());
}

TEST(AtomicWrite, AFailedMoveLeavesNoTemporaryFileAndTheDestinationAsItWas) {
  TempDir dir;
  // A folder with content at the destination cannot be replaced by a file.
  const fs::path target = dir.path() / "bundle";
  // Writing "inside" makes the destination itself a folder, which sets up the failing move.
  write_file(target / "inside", "kept");
  auto written = write_file_atomic(target, bytes_of("new"));
  ASSERT_FALSE(written.ok());
  // The error must name the destination the caller asked for, not a temporary file.
  EXPECT_TRUE(written.error().starts_with(target.string() + ": ")) << written.error();
  EXPECT_EQ(read_file(target / "inside"), "kept");
  EXPECT_TRUE(leftovers(dir.path(), {"bundle"}).empty());
  // A bare file name has an empty parent path, so there is no folder to write in and the call is
  // refused with its own text.
  EXPECT_EQ(write_file_atomic("relative-without-folder", bytes_of("x")).error(),
            "relative-without-folder has no parent directory");
}

TEST(PreparedBundleFile, WrittenIndentedAndReadInAnyOrderOrAsAList) {
  const PreparedBundle bundle{"2026.10.12", 1500000, std::string(64, 'a')};
  EXPECT_EQ(prepared_bundle_text(bundle),
            "{\n  \"version\": \"2026.10.12\",\n  \"size\": 1500000,\n  \"sha256\": \"" + std::string(64, 'a') + "\"\n}");
  EXPECT_EQ(parse_prepared_bundle(prepared_bundle_text(bundle)).value(), bundle);
  // Unknown keys such as "extra" are skipped. The digest "x" passes too: parsing doesn't judge its
  // form, and only loading compares it with the content.
  EXPECT_EQ(parse_prepared_bundle(R"({"sha256":"x","extra":[1],"size":3,"version":"1.2.3"})").value(),
            (PreparedBundle{"1.2.3", 3, "x"}));
  EXPECT_EQ(parse_prepared_bundle(R"(["1.2.3",3,"x"])").value(), (PreparedBundle{"1.2.3", 3, "x"}));
  // In order: a missing digest, a repeated key, a negative size, a fractional size, a list that is
  // too short, and a bare string.
  for (const char* bad : {R"({"version":"1.2.3","size":3})", R"({"version":"1.2.3","size":3,"sha256":"x","size":4})",
                          R"({"version":"1.2.3","size":-3,"sha256":"x"})", R"({"version":"1.2.3","size":3.5,"sha256":"x"})",
                          R"(["1.2.3",3])", R"("1.2.3")"}) {
    EXPECT_FALSE(parse_prepared_bundle(bad).ok()) << bad;
  }
}

class LoadPreparedBundle : public ::testing::Test {
 protected:
  // Size and digest are taken as given, not computed from content, so a test can write metadata
  // that disagrees with the bundle.
  void prepare(const std::string& content, const std::string& version, std::uint64_t size, const std::string& digest) {
    write_file(paths.bundle, content);
    write_file(paths.metadata, prepared_bundle_text({version, size, digest}));
  }
  static std::string digest_of(const std::string& content) { return native_path_lease::hex_lower(base::sha256(content)); }

  TempDir dir;
  // Must stay declared after dir: members are initialised in order of declaration, and this one
  // uses the folder's path.
  BundlePaths paths = bundle_paths(dir.path());
};

TEST_F(LoadPreparedBundle, AnIntactBundleLoadsAndEveryCheckHasItsText) {
  const std::string content = "installer bytes";
  prepare(content, "1.2.4", content.size(), digest_of(content));
  EXPECT_EQ(load_prepared_bundle(paths.bundle, paths.metadata, "1.2.4").value(), content);

  // The files are still intact here; only the version asked for differs, and the error names the
  // prepared one first.
  EXPECT_EQ(load_prepared_bundle(paths.bundle, paths.metadata, "1.2.5").error(), "prepared update 1.2.4 does not match 1.2.5");
  prepare(content + "x", "1.2.4", content.size(), digest_of(content));  // one byte longer than "size"
  EXPECT_EQ(load_prepared_bundle(paths.bundle, paths.metadata, "1.2.4").error(), "prepared update failed its integrity check");
  std::string flipped = content;
  // One flipped bit keeps the size right, so only the digest can reveal the change.
  flipped[3] ^= 1;
  prepare(flipped, "1.2.4", content.size(), digest_of(content));
  EXPECT_EQ(load_prepared_bundle(paths.bundle, paths.metadata, "1.2.4").error(), "prepared update failed its integrity check");
  prepare(content, "1.2.4", content.size(), base::ascii_upper(digest_of(content)));  // the digest is compared as written
  EXPECT_EQ(load_prepared_bundle(paths.bundle, paths.metadata, "1.2.4").error(), "prepared update failed its integrity check");
  // Loading never touches the files.
  EXPECT_TRUE(fs::exists(paths.bundle));
  EXPECT_TRUE(fs::exists(paths.metadata));
}

TEST_F(LoadPreparedBundle, MissingOrDamagedFilesNameTheirPath) {
  // Both files are missing, and the error names the metadata because it is read first.
  auto missing = load_prepared_bundle(paths.bundle, paths.metadata, "1.2.4");
  EXPECT_TRUE(missing.error().starts_with(paths.metadata.string() + ": ")) << missing.error();
  write_file(paths.metadata, R"({"version":"1.2.4","size":3})");
  auto damaged = load_prepared_bundle(paths.bundle, paths.metadata, "1.2.4");
  EXPECT_TRUE(damaged.error().starts_with(paths.metadata.string() + ": ")) << damaged.error();
  EXPECT_NE(damaged.error().find("sha256"), std::string::npos);
  // The metadata is valid now, so loading gets as far as the bundle, whose absence is reported
  // before the digest "x" matters.
  write_file(paths.metadata, prepared_bundle_text({"1.2.4", 3, "x"}));
  auto no_bundle = load_prepared_bundle(paths.bundle, paths.metadata, "1.2.4");
  EXPECT_TRUE(no_bundle.error().starts_with(paths.bundle.string() + ": ")) << no_bundle.error();

  // Only regular files of their size are read: a pipe never blocks the check, and a metadata file
  // too large to be ours is not read whole.
  fs::remove(paths.metadata);
  // Nobody opens the other end of this pipe, so a plain blocking open for reading would hang the
  // test.
  ASSERT_EQ(::mkfifo(paths.metadata.c_str(), 0600), 0);
  auto pipe = load_prepared_bundle(paths.bundle, paths.metadata, "1.2.4");
  EXPECT_TRUE(pipe.error().starts_with(paths.metadata.string() + ": ")) << pipe.error();
  // The pipe has to go before the next write, which would otherwise open it and wait for a reader.
  fs::remove(paths.metadata);
  write_file(paths.metadata, "");
  // Growing the empty file to 4097 bytes puts it exactly one byte over the limit.
  fs::resize_file(paths.metadata, kMetadataFileLimit + 1);
  auto huge = load_prepared_bundle(paths.bundle, paths.metadata, "1.2.4");
  EXPECT_NE(huge.error().find("more than the 4096 bytes"), std::string::npos) << huge.error();

  // This test never wrote a bundle, so removal also has to cope with only one of the two files
  // being there.
  remove_prepared_bundle(paths.bundle, paths.metadata);
  EXPECT_FALSE(fs::exists(paths.metadata));
  remove_prepared_bundle(paths.bundle, paths.metadata);  // nothing there: nothing happens
}

TEST(SignatureText, Base64OfUtf8TextOrTheDecodersOwnError) {
  EXPECT_EQ(decode_signature_text("dW50cnVzdGVkIGNvbW1lbnQ6IHg=").value(), "untrusted comment: x");
  // Only base64 failures carry this prefix; the UTF-8 errors below are compared whole, without it.
  EXPECT_TRUE(decode_signature_text("not base64!").error().starts_with("Invalid updater signature encoding: "));
  // The byte count covers the part that began a valid sequence. E2 82 needs a third byte but meets
  // 'x', hence 2 bytes from index 1; FF and C0 can't start a sequence, hence 1. F0 9F 98 breaks
  // off at the end of the text, so it is called incomplete, with no count.
  const std::pair<std::string, std::string> not_utf8[] = {
      {std::string("ab\xFF", 3), "invalid utf-8 sequence of 1 bytes from index 2"},
      {std::string("a\xE2\x82x", 4), "invalid utf-8 sequence of 2 bytes from index 1"},
      {std::string("a\xF0\x9F\x98", 4), "incomplete utf-8 byte sequence from index 1"},
      {std::string("\xC0\x80", 2), "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& [raw, error] : not_utf8) {
    // Encoding the raw bytes first gets them past the base64 step, so the UTF-8 check is what
    // fails.
    EXPECT_EQ(decode_signature_text(base::base64_encode(base::as_bytes(raw))).error(), error);
  }
}

}  // namespace
}  // namespace rorer_edazuri::desktop_updater
