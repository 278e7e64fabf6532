// Minisign keys and signatures: both kinds verify, every kind of tampering is refused with its
// own reason, and Debian's minisign tool is a real peer both ways (its keys and signatures verify
// here, ours verify with "minisign -V").

#include <gtest/gtest.h>

#include <filesystem>

#include "base/crypto.h"
#include "base/minisign.h"
#include "minisign_signer.h"
#include "platform/process.h"
#include "support/process_helpers.h"
#include "support/temp_home.h"

namespace rorer_edazuri::base::minisign {
namespace {

namespace fs = std::filesystem;
using testkit::MinisignKeyPair;
using testkit::read_file;
using testkit::write_file;

// The tests judge minisign parsing and verification from two sides. check() feeds key and
// signature texts through parsing and verification in this process, while run_minisign() runs the
// external tool in a temporary folder, so that each side can judge files the other made. kData is
// the signed payload throughout; the refusal tests start from a good signature over it and change
// one thing at a time. The peer tests also write it to disk as "bundle", because the tool reads
// its input from a file.
constexpr std::string_view kData = "the installer's bytes\n";

// A code of -1 means that no exit code was obtained, so it can't be mistaken for the tool's
// success, which is 0.
struct Ran {
  int code = -1;
  std::string output;
};

// Relative file names in the arguments are resolved against cwd, which is why the peer tests pass
// bare names. With stdin set to Null the tool can't wait for someone to type. A tool that can't be
// started throws, so the test fails instead of passing without its peer.
Ran run_minisign(const std::vector<std::string>& args, const fs::path& cwd) {
  auto child = platform::spawn(platform::Command("/usr/bin/minisign")
                                   .args(args)
                                   .current_dir(cwd)
                                   .stdin_mode(platform::Stdio::Null)
                                   .stdout_mode(platform::Stdio::Pipe)
                                   .stderr_mode(platform::Stdio::Pipe));
  if (!child) throw std::runtime_error("minisign (installed by scripts/setup.sh) could not run: " + child.error());
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  Ran ran;
  ran.output = testkit::read_all(out.get()) + testkit::read_all(err.get());
  // The wait starts only after both pipes have been read, so the 30 seconds don't include the time
  // spent collecting output.
  auto status = child->wait_for(std::chrono::seconds(30));
  // Three things must hold before a code is taken: the wait succeeded, it yielded a status, and
  // that status carries an exit code.
  if (status && *status && (*status)->code) ran.code = *(*status)->code;
  return ran;
}

// Stops at the first step that fails and hands on that step's error unchanged, so the tests can
// compare exact texts. The key is parsed before the signature.
Status check(std::string_view key_file, std::string_view signature_file, std::string_view data) {
  auto key = parse_public_key(key_file);
  if (!key) return std::move(key).take_error();
  auto signature = parse_signature(signature_file);
  if (!signature) return std::move(signature).take_error();
  return verify(*key, *signature, as_bytes(data));
}

TEST(Minisign, BothKindsVerifyAndKeepTheirComments) {
  const auto key = MinisignKeyPair::from_label("release");
  for (auto algorithm : {Algorithm::prehashed, Algorithm::legacy}) {
    const std::string signature = key.sign(kData, "timestamp:1\tversion:1.2.3", algorithm);
    EXPECT_TRUE(check(key.public_key_file(), signature, kData).ok());
    auto parsed = parse_signature(signature).value();
    EXPECT_EQ(parsed.algorithm, algorithm);
    EXPECT_EQ(parsed.trusted_comment, "timestamp:1\tversion:1.2.3");
    EXPECT_EQ(parsed.untrusted_comment, "signature from minisign secret key");
  }
  // The key line alone is a key too; CR LF line ends are read as well.
  EXPECT_TRUE(check(key.public_key_line(), key.sign(kData, "c"), kData).ok());
  std::string crlf = key.sign(kData, "c");
  // Inserting "\r" pushes the newline one place on, so the search resumes at at + 2; from at + 1
  // it would find the same newline forever. In "ab\ncd\n" the newline at 2 moves to 3, the search
  // goes on from 4 and finds the next one at 6.
  for (std::size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) crlf.insert(at, "\r");
  EXPECT_TRUE(check(key.public_key_file(), crlf, kData).ok());
}

TEST(Minisign, TamperingIsRefusedWithItsReason) {
  const auto key = MinisignKeyPair::from_label("release");
  const auto other = MinisignKeyPair::from_label("someone else");
  const std::string signature = key.sign(kData, "version:1.2.3");
  std::string flipped(kData);
  // Flipping the lowest bit turns 't' into 'u' and keeps the length, so only the content differs.
  flipped[0] ^= 1;
  auto edited_comment = signature;
  // 13 is the length of "version:1.2.3". The signature over the data still holds after this edit,
  // so only the second signature, which covers the trusted comment, can expose it.
  edited_comment.replace(edited_comment.find("version:1.2.3"), 13, "version:9.9.9");
  // The other key's material under the release key's id: the ids agree, the signature does not.
  auto same_id = parse_public_key(other.public_key_file()).value();
  same_id.key_id = parse_public_key(key.public_key_file()).value().key_id;

  EXPECT_EQ(check(key.public_key_file(), signature, flipped).error(), "The signature does not match the signed data.");
  EXPECT_EQ(check(key.public_key_file(), signature, std::string(kData) + "x").error(),
            "The signature does not match the signed data.");
  // Here the ids differ, and the error names both keys instead of reporting a plain mismatch.
  EXPECT_EQ(check(other.public_key_file(), signature, kData).error(),
            "The signature was made with the key " + key_id_text(key.key_id()) + ", not with the trusted key " +
                key_id_text(other.key_id()) + ".");
  // Calls verify() directly because the key with the swapped id exists only as a parsed value, not
  // as a file text that check() could read.
  EXPECT_EQ(verify(same_id, parse_signature(signature).value(), as_bytes(kData)).error(),
            "The signature does not match the signed data.");
  EXPECT_NE(check(key.public_key_file(), edited_comment, kData).error().find("trusted comment's signature"),
            std::string::npos);
}

TEST(Minisign, MalformedFilesAreRefused) {
  const auto key = MinisignKeyPair::from_label("release");
  const std::string good = key.sign(kData, "c");
  // Copies count whole lines of good, starting at line from (counted from 0), each with its
  // newline. The four lines are untrusted comment, signature, trusted comment and global
  // signature, and from + count must not exceed 4.
  const auto lines = [&](std::size_t from, std::size_t count) {
    std::string out;
    std::size_t at = 0;
    for (std::size_t i = 0; i < from + count; ++i) {
      std::size_t end = good.find('\n', at) + 1;
      if (i >= from) out += good.substr(at, end - at);
      at = end;
    }
    return out;
  };
  // The newline is cut off before decoding. Changing only the second byte turns the algorithm mark
  // "ED" into "Ex" while the length stays right, so the refusal can't come from the length check.
  auto unknown_algorithm = base64_decode(lines(1, 1).substr(0, lines(1, 1).size() - 1)).value();
  unknown_algorithm[1] = 'x';
  const std::string cases[] = {
      lines(0, 3),                                                          // no global signature
      "trusted comment: c\n" + lines(1, 3),                                 // no untrusted comment
      lines(0, 2) + "comment: c\n" + lines(3, 1),                           // no trusted comment
      lines(0, 1) + "not base64\n" + lines(2, 2),                           // signature line
      lines(0, 1) + base64_encode(as_bytes("short")) + "\n" + lines(2, 2),  // wrong length
      lines(0, 1) + base64_encode(unknown_algorithm) + "\n" + lines(2, 2),  // neither "Ed" nor "ED"
      good + "extra\n",
  };
  for (const auto& text : cases) EXPECT_FALSE(parse_signature(text).ok()) << text;
  EXPECT_FALSE(parse_public_key("untrusted comment: k\n").ok());
  EXPECT_FALSE(parse_public_key("comment\n" + key.public_key_line() + "\n").ok());
  // The text is 42 bytes long, the size of a real key (2 for the algorithm, 8 for the id, 32 for
  // the key), so "Xd" in place of "Ed" is what is wrong with it.
  EXPECT_FALSE(parse_public_key(base64_encode(as_bytes("Xd0123456789012345678901234567890123456789"))).ok());
}

TEST(MinisignPeer, TheToolsKeysAndSignaturesOfBothKindsVerify) {
  testkit::TempDir dir;
  write_file(dir.path() / "bundle", std::string(kData));
  // -W creates the secret key without a password; the tool has no input here from which to read
  // one. ASSERT is used because the later steps need these files.
  ASSERT_EQ(run_minisign({"-G", "-W", "-p", "tool.pub", "-s", "tool.key"}, dir.path()).code, 0);
  ASSERT_EQ(run_minisign({"-S", "-s", "tool.key", "-m", "bundle", "-x", "prehashed.sig", "-t", "version:1.2.3"}, dir.path()).code, 0);
  // -l asks the tool for the legacy kind; without it, as above, it signs the prehashed kind.
  ASSERT_EQ(run_minisign({"-S", "-l", "-s", "tool.key", "-m", "bundle", "-x", "legacy.sig", "-t", "legacy version:1.2.3"},
                         dir.path())
                .code,
            0);
  const std::string key = read_file(dir.path() / "tool.pub");
  const auto prehashed = parse_signature(read_file(dir.path() / "prehashed.sig")).value();
  const auto legacy = parse_signature(read_file(dir.path() / "legacy.sig")).value();
  EXPECT_EQ(prehashed.algorithm, Algorithm::prehashed);
  EXPECT_EQ(legacy.algorithm, Algorithm::legacy);
  EXPECT_EQ(legacy.trusted_comment, "legacy version:1.2.3");
  EXPECT_TRUE(check(key, read_file(dir.path() / "prehashed.sig"), kData).ok());
  EXPECT_TRUE(check(key, read_file(dir.path() / "legacy.sig"), kData).ok());
  EXPECT_FALSE(check(key, read_file(dir.path() / "legacy.sig"), "other bytes").ok());
}

TEST(MinisignPeer, OurSignaturesOfBothKindsVerifyWithTheTool) {
  testkit::TempDir dir;
  const auto key = MinisignKeyPair::from_label("release");
  write_file(dir.path() / "bundle", std::string(kData));
  write_file(dir.path() / "ours.pub", key.public_key_file());
  write_file(dir.path() / "prehashed.sig", key.sign(kData, "timestamp:1\tversion:1.2.3"));
  write_file(dir.path() / "legacy.sig", key.sign(kData, "legacy", Algorithm::legacy));
  auto prehashed = run_minisign({"-V", "-p", "ours.pub", "-m", "bundle", "-x", "prehashed.sig"}, dir.path());
  EXPECT_EQ(prehashed.code, 0) << prehashed.output;
  // The tool prints the trusted comment it has verified, so finding it with its tab shows that the
  // comment came through intact.
  EXPECT_NE(prehashed.output.find("timestamp:1\tversion:1.2.3"), std::string::npos) << prehashed.output;
  // -P takes the key line itself where -p takes a file, so the tool reads both forms of our key.
  auto legacy = run_minisign({"-V", "-P", key.public_key_line(), "-m", "bundle", "-x", "legacy.sig"}, dir.path());
  EXPECT_EQ(legacy.code, 0) << legacy.output;
  // The tool refuses what we refuse.
  write_file(dir.path() / "bundle", "changed");
  EXPECT_NE(run_minisign({"-V", "-p", "ours.pub", "-m", "bundle", "-x", "prehashed.sig"}, dir.path()).code, 0);
}

}  // namespace
}  // namespace rorer_edazuri::base::minisign
